/*
 * Pads tab-separated cells with spaces so that columns line up. The text is split into lines of
 * cells, then a recursive pass measures a column over neighbouring lines and descends to the next
 * one. Lines are written once no further column applies to them, in their input order.
 */
#include "base/columns.h"

#include <vector>

#include "base/utf8.h"

namespace nusk {
namespace {

// A view into the caller's text, with its width in characters rather than bytes.
struct Cell {
  std::string_view text;
  std::size_t width;
};
using Line = std::vector<Cell>;

class Aligner {
 public:
  Aligner(std::vector<Line> lines, std::size_t padding, bool endsWithNewline)
      : lines_(std::move(lines)), padding_(padding), endsWithNewline_(endsWithNewline) {}

  std::string run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Lays out lines [line0, line1) with the column widths found so far, finding the widths of the
  // next column block by block.
  void format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t current = line0; current < line1; ++current) {
      // The last cell of a line has no tab after it and belongs to no column, so such a line ends
      // a block.
      if (column + 1 >= lines_[current].size()) continue;
      writeLines(line0, current);
      line0 = current;
      std::size_t width = 0;
      for (; current < line1; ++current) {
        const Line& line = lines_[current];
        if (column + 1 >= line.size()) break;
        // With padding 2, "a" and "ccc" give max(1, 3) + 2 = 5.
        width = std::max(width, line[column].width + padding_);
      }
      // The stack depth is the column index, so the nested call works on the next column. The pop
      // restores it for the following block.
      widths_.push_back(width);
      format(line0, current);
      widths_.pop_back();
      line0 = current;
      if (current == line1) return;
    }
    writeLines(line0, line1);
  }

  void writeLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        out_.append(line[j].text);
        if (j < widths_.size() && j + 1 < line.size()) {
          // Cannot go below zero: the width is the maximum over a block that includes this line.
          out_.append(widths_[j] - line[j].width, ' ');
        }
      }
      if (i + 1 < lines_.size() || endsWithNewline_) out_ += '\n';
    }
  }

  std::vector<Line> lines_;
  std::size_t padding_;
  bool endsWithNewline_;
  // Widths of the columns to the left of the one being measured.
  std::vector<std::size_t> widths_;
  std::string out_;
};

}  // namespace

std::string alignColumns(std::string_view text, std::size_t padding) {
  std::vector<Line> lines;
  const bool endsWithNewline = !text.empty() && text.back() == '\n';
  // Without this cut, a final newline would add an empty last line.
  std::string_view rest = endsWithNewline ? text.substr(0, text.size() - 1) : text;
  if (text.empty()) return {};
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view lineText = rest.substr(0, nl);
    Line line;
    while (true) {
      std::size_t tab = lineText.find('\t');
      std::string_view cell = lineText.substr(0, tab);
      line.push_back({cell, countChars(cell)});
      if (tab == std::string_view::npos) break;
      lineText.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Aligner(std::move(lines), padding, endsWithNewline).run();
}

}  // namespace nusk
