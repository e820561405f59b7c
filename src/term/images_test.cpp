#include "term/images.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nusk {
namespace {

namespace fs = std::filesystem;

TEST(IsKittyTerminal, DecidesFromTheEnvironment) {
  const char* names[] = {"KITTY_WINDOW_ID", "NUSK_FORCE_KITTY", "TERM", "TERM_PROGRAM"};
  const struct {
    const char* values[4];
    bool kitty;
  } cases[] = {
      {{"", "", "xterm-256color", ""}, false},
      {{"3", "", "", ""}, true},
      {{"", "1", "", ""}, true},
      {{"", "true", "", ""}, false},
      {{"", "yes", "dumb", ""}, false},
      {{"", "0", "xterm-kitty", ""}, true},
      {{"", "", "xterm-ghostty", ""}, true},
      {{"", "", "XTERM-KITTY", ""}, false},
      {{"", "", "xterm-256color", "WezTerm"}, true},
      {{"", "", "", "wezterm"}, false},
      {{"", "", "", "ghostty"}, true},
  };
  testing::ScopedEnv env;
  for (const auto& c : cases) {
    std::string trace;
    for (int i = 0; i < 4; ++i) {
      env.set(names[i], c.values[i]);
      trace += std::string(names[i]) + "=" + c.values[i] + " ";
    }
    EXPECT_EQ(isKittyTerminal(), c.kitty) << trace;
  }
}

TEST(KittyImage, ChunksOf4096WithMoreFlags) {
  const std::string a(4096, 'A');
  EXPECT_EQ(kittyImageSequences(""), "\n");
  EXPECT_EQ(kittyImageSequences("QUJD"), "\x1b_Ga=T,f=100,m=0;QUJD\x1b\\\n");
  EXPECT_EQ(kittyImageSequences(a), "\x1b_Ga=T,f=100,m=0;" + a + "\x1b\\\n");
  EXPECT_EQ(kittyImageSequences(a + "B"), "\x1b_Ga=T,f=100,m=1;" + a + "\x1b\\\x1b_Gm=0;B\x1b\\\n");
  EXPECT_EQ(kittyImageSequences(a + a), "\x1b_Ga=T,f=100,m=1;" + a + "\x1b\\\x1b_Gm=0;" + a + "\x1b\\\n");
  EXPECT_EQ(chunkBase64(a + a + "xy", 4096).size(), 3u);
}

// A picture wider than a window whose width in pixels is known is scaled to the window's columns;
// in every other case the sequences are those of a picture at its own size.
TEST(KittyImage, APictureWiderThanTheWindowFitsItsColumns) {
  const auto pngOfWidth = [](unsigned width) {
    std::string header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (int shift : {24, 16, 8, 0}) header += static_cast<char>(width >> shift & 0xff);
    header += std::string("\0\0\x02\x58\x08\x02\0\0\0", 9);
    return base64Encode(header);
  };
  const std::string wide = pngOfWidth(1024);
  const struct {
    const char* name;
    std::string picture;
    WindowSize window;
    int columns;
  } cases[] = {
      {"1024 pixels in a window of 700", wide, {80, 700}, 80},
      {"1024 pixels in a window of 1023", wide, {132, 1023}, 132},
      {"1024 pixels in a window of 1024", wide, {132, 1024}, 0},
      {"1024 pixels in a window of 2000", wide, {200, 2000}, 0},
      {"the window's pixels unknown", wide, {80, 0}, 0},
      {"no terminal", wide, {0, 0}, 0},
      {"a JPEG of 3000 pixels",
       base64Encode(std::string("\xff\xd8\xff\xc0\0\x11\x08\x01\xe0\x0b\xb8", 11)),
       {100, 900},
       100},
      {"a header that is not a picture", base64Encode("GIF89a\x20\x03\x58\x02"), {80, 700}, 0},
      {"text that is not base64", "iVBO!RK", {80, 700}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fittingColumns(c.picture, c.window), c.columns);
    std::string shown;
    Output out(shown, true);
    displayKittyPNG(out, c.picture, c.window);
    out.flush();
    EXPECT_EQ(shown, kittyImageSequences(c.picture, c.columns));
  }
  const std::string a(4096, 'A');
  EXPECT_EQ(kittyImageSequences(wide, 80), "\x1b_Ga=T,f=100,c=80,m=0;" + wide + "\x1b\\\n");
  EXPECT_EQ(kittyImageSequences(a + "B", 132), "\x1b_Ga=T,f=100,c=132,m=1;" + a + "\x1b\\\x1b_Gm=0;B\x1b\\\n");
  EXPECT_EQ(kittyImageSequences(a, 0), "\x1b_Ga=T,f=100,m=0;" + a + "\x1b\\\n");
}

TEST(SaveImageFile, WritesDecodedBytesOrLeavesTheFileAlone) {
  const testing::TempDir temp("nusk-image-");
  const fs::path& dir = temp.path();
  const std::string path = (dir / "out.png").string();
  std::ofstream(path) << "old";

  Status bad = saveImageFile("iVBO!RK", path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "decoding base64: illegal base64 data at input byte 4");
  std::ifstream kept(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");

  ASSERT_TRUE(saveImageFile("iVBORw0KGgo=", path).ok());
  std::ifstream written(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644) & fs::status(path).permissions());

  Status missingDir = saveImageFile("iVBORw0KGgo=", (dir / "no" / "x.png").string());
  ASSERT_FALSE(missingDir.ok());
  EXPECT_EQ(missingDir.error().message, "open " + (dir / "no" / "x.png").string() + ": no such file or directory");
}

}  // namespace
}  // namespace nusk
