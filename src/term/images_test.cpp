#include "term/images.h"

#include <gtest/gtest.h>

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
