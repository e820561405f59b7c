// How generated images reach the user: inline through the Kitty graphics protocol, or in a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/terminal_mode.h"
#include "term/output.h"

namespace nusk {

// Whether the terminal shows Kitty graphics, judged from KITTY_WINDOW_ID, NUSK_FORCE_KITTY=1,
// TERM (containing "kitty" or "ghostty") and TERM_PROGRAM ("kitty", "WezTerm", "ghostty").
bool isKittyTerminal();

// Pieces of at most `size` bytes; none for an empty text.
std::vector<std::string_view> chunkBase64(std::string_view text, std::size_t size);

// The escape sequences that transmit and show a base64 PNG, then a line feed. With `columns` above
// 0 the first one also asks the terminal to scale the picture to that many columns ("c=").
std::string kittyImageSequences(std::string_view base64Png, int columns = 0);

// The columns a picture is shown over so that it fits the window: all of the window's columns when
// its width in pixels is known and the picture's header (PNG or JPEG) says it is wider; 0 (shown
// at its own size) in every other case.
int fittingColumns(std::string_view base64Picture, const WindowSize& window);

// Writes the sequences of a picture, fitted to `window` (see fittingColumns).
void displayKittyPNG(Output& out, std::string_view base64Png, const WindowSize& window);

// Decodes the base64 text and writes the bytes to `path` (created 0644 or truncated). Errors:
// "decoding base64: illegal base64 data at input byte N" (no file touched), or the system's.
Status saveImageFile(std::string_view base64, const std::string& path);

}  // namespace nusk
