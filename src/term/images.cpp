#include "term/images.h"

#include <cstdlib>

#include "base/base64.h"
#include "sys/io.h"
#include "term/picture_width.h"

namespace nusk {
namespace {

constexpr std::size_t kKittyChunkBytes = 4096;

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool isKittyTerminal() {
  if (!env("KITTY_WINDOW_ID").empty()) return true;
  if (env("NUSK_FORCE_KITTY") == "1") return true;
  const std::string_view term = env("TERM");
  if (term.find("kitty") != std::string_view::npos || term.find("ghostty") != std::string_view::npos) return true;
  const std::string_view program = env("TERM_PROGRAM");
  return program == "kitty" || program == "WezTerm" || program == "ghostty";
}

std::vector<std::string_view> chunkBase64(std::string_view text, std::size_t size) {
  std::vector<std::string_view> chunks;
  while (text.size() > size) {
    chunks.push_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  if (!text.empty()) chunks.push_back(text);
  return chunks;
}

std::string kittyImageSequences(std::string_view base64Png, int columns) {
  const std::vector<std::string_view> chunks = chunkBase64(base64Png, kKittyChunkBytes);
  std::string out;
  out.reserve(base64Png.size() + chunks.size() * 24 + 1);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) {
      out += "\x1b_Gm=";
    } else if (columns > 0) {
      out += "\x1b_Ga=T,f=100,c=" + std::to_string(columns) + ",m=";
    } else {
      out += "\x1b_Ga=T,f=100,m=";
    }
    out += i + 1 < chunks.size() ? '1' : '0';
    out += ';';
    // Only base64 is expected here; anything else from the network must not end the sequence.
    if (hasUnsafeControls(chunks[i])) {
      out += inertControls(chunks[i]);
    } else {
      out += chunks[i];
    }
    out += "\x1b\\";
  }
  out += '\n';
  return out;
}

int fittingColumns(std::string_view base64Picture, const WindowSize& window) {
  if (window.columns <= 0 || window.pixelWidth <= 0) return 0;
  const std::optional<std::uint32_t> width = pictureWidthOfBase64(base64Picture);
  if (!width || *width <= static_cast<std::uint32_t>(window.pixelWidth)) return 0;
  return window.columns;
}

void displayKittyPNG(Output& out, std::string_view base64Png, const WindowSize& window) {
  out.write(kittyImageSequences(base64Png, fittingColumns(base64Png, window)));
}

Status saveImageFile(std::string_view base64, const std::string& path) {
  Result<std::string> bytes = base64Decode(base64);
  if (!bytes) return Error::failed("decoding base64: " + bytes.error().message);
  return writeFile(path, *bytes, 0644);
}

}  // namespace nusk
