// The width of a picture from its header. The input is read from a copy of exactly its size, so
// that AddressSanitizer sees any byte read past its end. A width found is above 0 and stays the
// same whatever follows the bytes; the base64 of the bytes gives the same answer; and a picture
// is scaled to the window exactly when the window, its width in pixels known, is narrower.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "term/images.h"
#include "term/picture_width.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<char[]> exact(new char[size]);
  std::copy_n(reinterpret_cast<const char*>(data), size, exact.get());
  const std::string_view bytes(exact.get(), size);
  const std::optional<std::uint32_t> width = nusk::pictureWidth(bytes);
  if (width && *width == 0) fail("a width of 0");

  if (width) {
    for (std::string_view tail : {std::string_view("\xff\xd8\xff\xc0\x00\x11\x08\x00\x01\x00\x02"),
                                  std::string_view("\x00\x00\x00\x00", 4), std::string_view(bytes)}) {
      if (nusk::pictureWidth(std::string(bytes) + std::string(tail)) != width) fail("the bytes after changed it");
    }
  }

  const std::string encoded = nusk::base64Encode(bytes);
  if (nusk::pictureWidthOfBase64(encoded) != width) fail("the base64 read otherwise");

  const int columns = 80;
  const nusk::WindowSize unknown{columns, 0};
  if (nusk::fittingColumns(encoded, unknown) != 0) fail("fitted to a window of unknown pixels");
  if (width && *width <= 0x7fff) {
    const int pixels = static_cast<int>(*width);
    if (nusk::fittingColumns(encoded, {columns, pixels}) != 0) fail("fitted to a window as wide as it");
    if (pixels > 1 && nusk::fittingColumns(encoded, {columns, pixels - 1}) != columns) fail("not fitted when wider");
  } else if (!width && nusk::fittingColumns(encoded, {columns, 1}) != 0) {
    fail("fitted without a width");
  }
  return 0;
}
