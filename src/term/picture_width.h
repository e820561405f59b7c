// The width in pixels of a picture, read from the first bytes of its file: the header of a PNG, or
// the frame header of a JPEG. Nothing else of the picture is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nusk {

// The width a PNG's IHDR chunk or a JPEG's start-of-frame segment gives; none for other bytes, a
// header cut short, a width of 0, or a JPEG whose frame header is not among `bytes`.
std::optional<std::uint32_t> pictureWidth(std::string_view bytes);

// The same for a picture in base64, of which only the first kPictureHeaderBase64 characters are
// decoded; none when they are not base64.
std::optional<std::uint32_t> pictureWidthOfBase64(std::string_view base64);

// How much of a base64 picture is read for its width: JPEG puts its frame header after the
// application segments (Exif, ICC profiles, Photoshop data), each at most 64 KiB, so 1 MiB of text
// (768 KiB of bytes) finds it in any picture the service makes without decoding one whole.
inline constexpr std::size_t kPictureHeaderBase64 = std::size_t{1} << 20;

}  // namespace nusk
