// How generated images reach the user: inline through the Kitty graphics protocol, or in a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "term/output.h"

namespace nusk {

// Whether the terminal shows Kitty graphics, judged from KITTY_WINDOW_ID, NUSK_FORCE_KITTY=1,
// TERM (containing "kitty" or "ghostty") and TERM_PROGRAM ("kitty", "WezTerm", "ghostty").
bool isKittyTerminal();

// Pieces of at most `size` bytes; none for an empty text.
std::vector<std::string_view> chunkBase64(std::string_view text, std::size_t size);

// The escape sequences that transmit and show a base64 PNG, then a line feed.
std::string kittyImageSequences(std::string_view base64Png);
void displayKittyPNG(Output& out, std::string_view base64Png);

// Decodes the base64 text and writes the bytes to `path` (created 0644 or truncated). Errors:
// "decoding base64: illegal base64 data at input byte N" (no file touched), or the system's.
Status saveImageFile(std::string_view base64, const std::string& path);

}  // namespace nusk
