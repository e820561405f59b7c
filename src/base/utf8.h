// UTF-8 decoding with U+FFFD for every invalid byte, and Unicode white-space trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nusk {

constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedChar {
  char32_t code;     // kReplacementChar for a byte that does not start a valid sequence
  std::size_t size;  // bytes consumed: 1 for an invalid byte
};

// Decodes the character at the start of `s` (which must not be empty). Overlong forms, surrogates
// and values past U+10FFFF are invalid, and then only the first byte is consumed.
DecodedChar decodeUtf8(std::string_view s);

void appendUtf8(std::string& out, char32_t code);

// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool isValidUtf8(std::string_view s);

// How many bytes at the end of `s` begin a character that is not complete yet (0 to 3): only a
// start that can still become a valid character counts. A writer fed text in pieces holds them
// back until the next piece.
std::size_t incompleteUtf8Tail(std::string_view s);

// True when `s` is valid UTF-8 and holds no control character: no C0 control (line feed and tab
// included), no DEL and no C1 control (U+0080..U+009F). What a name from outside (a model
// identifier, a file name) must be to be listed or offered for completion.
bool isControlFreeUtf8(std::string_view s);

// `s` with every invalid byte replaced by the encoding of U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Characters with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);

// `s` without white space (isUnicodeSpace) at either end.
std::string_view trimSpace(std::string_view s);
// Where trimSpace would start `s`, and where it would end it given that start: the length of
// the white space at its beginning, and the length of `s` less the white space at its end.
std::size_t leadingSpaceEnd(std::string_view s);
std::size_t trailingSpaceStart(std::string_view s);

// Number of characters, an invalid byte counting as one.
std::size_t countChars(std::string_view s);

}  // namespace nusk
