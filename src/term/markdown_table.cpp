// The pipe tables of markdownWriter: held until they end, then drawn aligned or printed as their
// lines.
#include <algorithm>
#include <optional>

#include "base/utf8.h"
#include "term/markdown_text.h"
#include "term/markdown_writer.h"

namespace nusk {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The cells of a pipe table row: split at the bars that are not escaped, the outer bars dropped,
// each cell trimmed.
std::vector<std::string> tableCells(std::string_view line) {
  std::vector<std::string> cells;
  std::string cell;
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i < line.size() && line[i] == '|') ++i;
  bool open = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
      open = true;
    } else if (c == '|') {
      cells.push_back(std::string(trimSpace(cell)));
      cell.clear();
      open = false;
    } else {
      cell += c;
      if (!isBlank(c)) open = true;
    }
  }
  if (open) cells.push_back(std::string(trimSpace(cell)));
  return cells;
}

enum class Align { Left, Center, Right };

// The alignments of a delimiter row ("| --- | :-: | --: |"), or none when it is not one.
std::optional<std::vector<Align>> delimiterRow(std::string_view line) {
  std::vector<Align> aligns;
  for (const std::string& cell : tableCells(line)) {
    std::string_view c = cell;
    const bool left = !c.empty() && c.front() == ':';
    const bool right = c.size() > 1 && c.back() == ':';
    if (left) c.remove_prefix(1);
    if (right) c.remove_suffix(1);
    if (c.empty() || c.find_first_not_of('-') != std::string_view::npos) return std::nullopt;
    aligns.push_back(left && right ? Align::Center : right ? Align::Right : Align::Left);
  }
  if (aligns.empty()) return std::nullopt;
  return aligns;
}

}  // namespace

void markdownWriter::tableLine(std::string row) {
  if (tableOverflow_) {
    printPlainLine(row);
    return;
  }
  if (table_.empty()) {
    table_.push_back(std::move(row));
    tableBytes_ = table_.back().size();
    tableConfirmed_ = false;
    return;
  }
  if (!tableConfirmed_) {
    const auto aligns = delimiterRow(row);
    if (aligns && aligns->size() == tableCells(table_[0]).size()) {
      tableConfirmed_ = true;
      tableBytes_ += row.size();
      table_.push_back(std::move(row));
    } else {
      std::string header = std::move(table_[0]);
      table_.clear();
      startProse("", 0, "", 0, {}, header);
      line_ = Line::Prose;
      endLine();
      table_.push_back(std::move(row));
      tableBytes_ = table_.back().size();
    }
    return;
  }
  tableBytes_ += row.size();
  table_.push_back(std::move(row));
  if (table_.size() > kMaxTableRows + 2 || tableBytes_ > kMaxTableBytes) {
    for (const std::string& held : table_) printPlainLine(held);
    table_.clear();
    tableOverflow_ = true;
  }
}

void markdownWriter::endTable() {
  tableOverflow_ = false;
  if (table_.empty()) return;
  if (tableConfirmed_) {
    drawTableOrLines();
  } else {
    std::string header = std::move(table_[0]);
    table_.clear();
    const Line was = line_;
    startProse("", 0, "", 0, {}, header);
    line_ = Line::Prose;
    advanceProse(true);
    endWord();
    endOutputLine();
    links_.clear();
    lastLineEmpty_ = false;
    line_ = was;
  }
  table_.clear();
  tableBytes_ = 0;
  tableConfirmed_ = false;
}

void markdownWriter::drawTableOrLines() {
  const std::vector<Align> aligns = *delimiterRow(table_[1]);
  const std::size_t columns = aligns.size();
  // Every cell rendered into segments, and its cells counted.
  std::vector<std::vector<std::vector<Segment>>> rows;
  std::vector<std::vector<std::size_t>> cellWidths;
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t r = 0; r < table_.size(); ++r) {
    if (r == 1) continue;
    std::vector<std::string> cells = tableCells(table_[r]);
    if (cells.size() > columns) {
      // Cells the header has no column for: drawn, they would be lost.
      for (const std::string& line : table_) printPlainLine(line);
      links_.clear();
      return;
    }
    cells.resize(columns);
    std::vector<std::vector<Segment>> row(columns);
    std::vector<std::size_t> rowWidths(columns, 0);
    for (std::size_t k = 0; k < columns; ++k) {
      capture_ = &row[k];
      std::size_t pos = 0;
      Style base;
      if (r == 0) base.bits = kBold;
      (void)renderInline(cells[k], &pos, true, base, 0);
      capture_ = nullptr;
      for (const Segment& s : row[k]) rowWidths[k] += textCells(s.text);
      widths[k] = std::max(widths[k], rowWidths[k]);
    }
    rows.push_back(std::move(row));
    cellWidths.push_back(std::move(rowWidths));
  }
  std::size_t total = 3 * (columns - 1);
  for (std::size_t w : widths) total += w;
  if (total > width_) {
    for (const std::string& line : table_) printPlainLine(line);
    links_.clear();
    return;
  }
  const std::string separator = look_.styled ? sgrOf(kDim) + " \u2502 " + "\x1b[0m" : " \u2502 ";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < columns; ++k) {
      if (k > 0) out_.write(separator);
      const std::size_t pad = widths[k] - cellWidths[r][k];
      const std::size_t before = aligns[k] == Align::Right ? pad : aligns[k] == Align::Center ? pad / 2 : 0;
      // No trailing spaces after the last column.
      const std::size_t after = k + 1 == columns ? 0 : pad - before;
      out_.write(std::string(before, ' '));
      for (const Segment& s : rows[r][k]) emit(s);
      setStyle({});
      out_.write(std::string(after, ' '));
    }
    out_.write('\n');
    if (r == 0) {
      std::string rule;
      for (std::size_t k = 0; k < columns; ++k) {
        if (k > 0) rule += "\u2500\u253c\u2500";  // "─┼─"
        rule += repeated(kRuleChar, widths[k]);
      }
      out_.write(look_.styled ? sgrOf(kDim) + rule + "\x1b[0m" : rule);
      out_.write('\n');
    }
  }
  links_.clear();
  lastLineEmpty_ = false;
}

void markdownWriter::printPlainLine(std::string_view line) {
  col_ = lineStartCol_ = 0;
  nextPrefix_.clear();
  nextPrefixCells_ = 0;
  wordsOnLine_ = false;
  put(line, {});
  endWord();
  endOutputLine();
  lastLineEmpty_ = false;
}

void markdownWriter::writeRule() {
  const std::string rule = repeated(kRuleChar, width_);
  out_.write(look_.styled ? sgrOf(kDim) + rule + "\x1b[0m" : rule);
  out_.write('\n');
  lastLineEmpty_ = false;
}

}  // namespace nusk
