// Aligned columns from tab-terminated cells. A cell ending in a tab is padded with spaces to the
// widest cell of its column block plus the padding; the text after a line's last tab is written
// as it is. A column block is a run of consecutive lines that all have a cell in that column.
// Widths count characters, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nusk {

std::string alignColumns(std::string_view text, std::size_t padding);

}  // namespace nusk
