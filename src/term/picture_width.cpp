#include "term/picture_width.h"

#include <string>

#include "base/base64.h"

namespace nusk {
namespace {

std::uint32_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::optional<std::uint32_t> positive(std::uint32_t width) {
  if (width == 0) return std::nullopt;
  return width;
}

// The signature, then the first chunk, which must be IHDR of 13 bytes: width, height, ...
std::optional<std::uint32_t> pngWidth(std::string_view bytes) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  constexpr std::size_t kWidthAt = 16;
  if (bytes.size() < kWidthAt + 4 || !bytes.starts_with(kSignature)) return std::nullopt;
  if (bigEndian(bytes, 8, 4) != 13 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  return positive(bigEndian(bytes, kWidthAt, 4));
}

// Start-of-frame markers: C0 to CF but for C4 (Huffman tables), C8 (reserved) and CC (arithmetic
// coding conditioning).
bool isStartOfFrame(unsigned char marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Walks the segments after the start-of-image marker, each "FF marker length(2) ...", to the first
// frame header: length(2) precision(1) height(2) width(2).
std::optional<std::uint32_t> jpegWidth(std::string_view bytes) {
  if (!bytes.starts_with("\xff\xd8")) return std::nullopt;
  std::size_t at = 2;
  while (true) {
    if (at >= bytes.size() || static_cast<unsigned char>(bytes[at]) != 0xff) return std::nullopt;
    // Any number of fill bytes 0xFF may stand before a marker.
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xff) ++at;
    if (at >= bytes.size()) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes[at++]);
    // Markers without a segment: TEM, and the restart markers RST0 to RST7.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    // The image data (SOS) or its end before any frame header, or a second start of image.
    if (marker == 0xda || marker == 0xd9 || marker == 0xd8 || marker == 0x00) return std::nullopt;
    if (at + 2 > bytes.size()) return std::nullopt;
    const std::uint32_t length = bigEndian(bytes, at, 2);
    if (length < 2) return std::nullopt;
    if (isStartOfFrame(marker)) {
      if (length < 7 || at + 7 > bytes.size()) return std::nullopt;
      return positive(bigEndian(bytes, at + 5, 2));
    }
    at += length;
  }
}

}  // namespace

std::optional<std::uint32_t> pictureWidth(std::string_view bytes) {
  if (std::optional<std::uint32_t> width = pngWidth(bytes)) return width;
  return jpegWidth(bytes);
}

std::optional<std::uint32_t> pictureWidthOfBase64(std::string_view base64) {
  // A prefix of whole four-character groups of base64 text is base64 itself.
  if (base64.size() > kPictureHeaderBase64) base64 = base64.substr(0, kPictureHeaderBase64);
  Result<std::string> bytes = base64Decode(base64);
  if (!bytes) return std::nullopt;
  return pictureWidth(*bytes);
}

}  // namespace nusk
