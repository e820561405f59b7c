#include "term/picture_width.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/base64.h"
#include "testing/temp_dir.h"

namespace nusk {
namespace {

// The base64 text that follows `start` in a recording, up to the first byte outside the alphabet.
std::string recordedBase64(const std::string& file, std::string_view start) {
  const std::string text = testing::readFile(std::string(NUSK_SOURCE_DIR) + "/tests/e2e/recordings/" + file);
  const std::size_t at = text.find(start);
  if (at == std::string::npos) return {};
  const std::size_t end =
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", at);
  return text.substr(at, end - at);
}

// Pictures the service sent: a 1024-pixel PNG of a streamed reply, and a 1024-pixel JPEG of the
// image endpoint whose frame header follows three application segments (JFIF, Photoshop, Exif).
std::string servicePng() { return recordedBase64("010-pydantic-ai-image-stream-text-and-image.sse", "iVBORw0KGgo"); }
std::string serviceJpeg() { return recordedBase64("122-ruby-llm-image-edit-2026-08.json", "/9j/"); }

std::string decoded(const std::string& base64) {
  Result<std::string> bytes = base64Decode(base64);
  return bytes ? *bytes : std::string();
}

std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xffff); }

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
std::string png(unsigned width, std::string_view chunk = "IHDR", unsigned length = 13) {
  return kPngSignature + be32(length) + std::string(chunk) + be32(width) + be32(600) + std::string("\x08\x02\0\0\0", 5);
}

// A JPEG's start, a segment of `marker` with `body`, and what follows.
std::string segment(unsigned char marker, const std::string& body) {
  return std::string("\xff") + static_cast<char>(marker) + be16(static_cast<unsigned>(body.size()) + 2) + body;
}
std::string frame(unsigned width) { return std::string("\x08", 1) + be16(480) + be16(width) + "\x03\x01\x22\0"; }
const std::string kSoi("\xff\xd8", 2);

TEST(PictureWidth, ReadsTheHeadersOfPngAndJpeg) {
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::uint32_t> width;
  } cases[] = {
      {"the service's PNG", decoded(servicePng()), 1024},
      {"the service's JPEG", decoded(serviceJpeg()), 1024},
      {"PNG header alone", png(1280), 1280},
      {"PNG of width 0", png(0), std::nullopt},
      {"PNG whose first chunk is not IHDR", png(1280, "IDAT"), std::nullopt},
      {"PNG whose IHDR has another length", png(1280, "IHDR", 12), std::nullopt},
      {"PNG with a wrong signature", "\x89PNG\r\n\x1a\r" + png(1280).substr(8), std::nullopt},
      {"baseline JPEG", kSoi + segment(0xc0, frame(2000)), 2000},
      {"progressive JPEG", kSoi + segment(0xc2, frame(3000)), 3000},
      {"JPEG after tables, an application segment and fill bytes",
       kSoi + segment(0xdb, std::string(64, '\x01')) + segment(0xc4, std::string(30, '\x02')) +
           segment(0xe1, "Exif" + std::string(300, '\xff')) + "\xff\xff\xff" + segment(0xc1, frame(801)),
       801},
      {"JPEG with a restart marker before the frame", kSoi + "\xff\xd0" + segment(0xc0, frame(640)), 640},
      {"JPEG of width 0", kSoi + segment(0xc0, frame(0)), std::nullopt},
      {"JPEG whose image data comes before any frame", kSoi + segment(0xda, "x") + segment(0xc0, frame(99)),
       std::nullopt},
      {"JPEG ending before any frame", kSoi + "\xff\xd9" + segment(0xc0, frame(99)), std::nullopt},
      {"JPEG with a segment length below 2", kSoi + "\xff\xe0" + be16(1) + segment(0xc0, frame(99)), std::nullopt},
      {"JPEG frame header too short", kSoi + segment(0xc0, std::string("\x08\x01", 2)), std::nullopt},
      {"JPEG with a byte that is no marker", kSoi + "\x12" + segment(0xc0, frame(99)), std::nullopt},
      {"JPEG whose segment runs past the end", kSoi + "\xff\xe0" + be16(5000) + segment(0xc0, frame(99)), std::nullopt},
      {"GIF", "GIF89a\x20\x03\x58\x02", std::nullopt},
      {"text", "hello, world, this is no picture", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pictureWidth(c.bytes), c.width);
  }
}

// A header cut anywhere before its width ends tells nothing, and is read without a byte past its
// end: each cut is a copy of exactly its size, whose end AddressSanitizer watches.
TEST(PictureWidth, AHeaderCutShortGivesNoWidth) {
  const struct {
    const char* name;
    std::string bytes;
    std::size_t needed;  // the bytes up to the end of the width
  } cases[] = {
      {"PNG", png(1280), 20},
      {"JPEG", kSoi + segment(0xe0, std::string(14, 'j')) + segment(0xc0, frame(2000)), 2 + 18 + 9},
      {"the service's JPEG", decoded(serviceJpeg()), 894 + 9},
  };
  for (const auto& c : cases) {
    for (std::size_t size = 0; size < c.needed; ++size) {
      SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(size) + " bytes");
      const std::unique_ptr<char[]> cut(new char[size]);
      std::copy_n(c.bytes.data(), size, cut.get());
      EXPECT_EQ(pictureWidth(std::string_view(cut.get(), size)), std::nullopt);
    }
    EXPECT_NE(pictureWidth(c.bytes.substr(0, c.needed)), std::nullopt) << c.name;
  }
}

TEST(PictureWidth, OfBase64ReadsOnlyItsStart) {
  const std::string jpeg = serviceJpeg();
  ASSERT_EQ(jpeg.size(), 84780u);
  EXPECT_EQ(pictureWidthOfBase64(jpeg), 1024u);
  EXPECT_EQ(pictureWidthOfBase64(servicePng()), 1024u);
  // what follows the part read may be anything
  const std::string head = png(1500) + std::string(kPictureHeaderBase64 / 4 * 3 - png(1500).size(), 'z');
  EXPECT_EQ(pictureWidthOfBase64(base64Encode(head) + "!!!!"), 1500u);
  // a frame header beyond the part read is not looked for
  const std::string late = kSoi + segment(0xe2, std::string(65000, 'i'));
  std::string far = late;
  while (base64Encode(far).size() < kPictureHeaderBase64) far += segment(0xe2, std::string(65000, 'i'));
  EXPECT_EQ(pictureWidthOfBase64(base64Encode(late + segment(0xc0, frame(4000)))), 4000u);
  EXPECT_EQ(pictureWidthOfBase64(base64Encode(far + segment(0xc0, frame(4000)))), std::nullopt);
  EXPECT_EQ(pictureWidthOfBase64("iVBO!RK"), std::nullopt);
  EXPECT_EQ(pictureWidthOfBase64(base64Encode(png(1500)).substr(0, 30)), std::nullopt);
  EXPECT_EQ(pictureWidthOfBase64(""), std::nullopt);
}

}  // namespace
}  // namespace nusk
