// How deep JSON text nests, found before a document model of it is built: a parser that makes a
// node (or a stack frame) for every bracket turns a few megabytes of "[" into gigabytes and
// seconds, and every reader of JSON from outside refuses that first.
#pragma once

#include <cstddef>
#include <string_view>

namespace nusk {

// The deepest nesting of arrays and objects any reader of JSON from outside takes: far more than
// any real answer or file holds, and little enough that the recursive writers and renderers of
// content stay far from the end of the stack.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Whether no array or object in `text` opens more than `maxDepth` deep. Brackets inside strings
// do not count; the text is not otherwise checked, so invalid JSON is left to the parser. One pass,
// no memory.
bool jsonDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace nusk
