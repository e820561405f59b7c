#include "term/markdown_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/swar.h"
#include "base/utf8.h"

namespace nusk {

namespace {

// A line's start is held while it may still turn out to be any kind of block; past this many
// bytes it is prose (or code) whatever follows.
constexpr std::size_t kMaxHeldStart = 256;
// A fence's line is held up to this many bytes (more than the widest line of 1000 cells takes).
constexpr std::size_t kMaxFenceInfo = 4096;
// A URL longer than this is not put into an escape sequence (terminals cap theirs near here).
constexpr std::size_t kMaxLinkBytes = 2048;

constexpr std::string_view kOsc8Close = "\x1b]8;;\x1b\\";
constexpr std::string_view kBar = "\u2502 ";  // "│ "
constexpr std::string_view kRuleChar = "\u2500";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// How many bytes at the end of `s` begin a character not complete yet (0 to 3).
std::size_t incompleteTail(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need <= back) return 0;
    std::string completed(s.substr(s.size() - back));
    completed.append(need - back, '\x80');
    if (back == 1 && b == 0xE0) completed[1] = '\xA0';
    if (back == 1 && b == 0xF0) completed[1] = '\x90';
    return isValidUtf8(completed) ? back : 0;
  }
  return 0;
}

std::string sgr(std::uint8_t bits) {
  std::string codes;
  const auto add = [&codes](const char* code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (bits & markdownWriter::kBold) add("1");
  if (bits & markdownWriter::kDim) add("2");
  if (bits & markdownWriter::kItalic) add("3");
  if (bits & markdownWriter::kUnderline) add("4");
  if (bits & markdownWriter::kStrike) add("9");
  if (bits & markdownWriter::kCode) add("36");
  return "\x1b[" + codes + "m";
}

std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Code lines as the plain writer shows them: controls inert but tab and carriage return.
std::string inert(std::string_view text) { return hasUnsafeControls(text) ? inertControls(text) : std::string(text); }

// Text laid out by cells: every control inert, a carriage return too ("^M", where it would move
// the cursor), and a tab one space.
std::string shownInert(std::string_view text) {
  std::string out;
  for (char c : inertControls(text)) {
    if (c == '\r') {
      out += "^M";
    } else {
      out += c == '\t' ? ' ' : c;
    }
  }
  return out;
}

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

bool isLinkableUrl(std::string_view url) {
  if (url.empty() || url.size() > kMaxLinkBytes) return false;
  return std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string hyperlinked(std::string_view text, std::string_view url) {
  if (!isLinkableUrl(url)) return std::string(text);
  std::string out = "\x1b]8;;";
  out.append(url).append("\x1b\\").append(text).append(kOsc8Close);
  return out;
}

markdownWriter::markdownWriter(Output& out, std::size_t width, MarkdownLook look)
    : out_(out), width_(std::max<std::size_t>(width, 20)), look_(look) {}

void markdownWriter::WriteString(std::string_view piece) {
  std::string joined;
  std::string_view s = piece;
  if (!partialChar_.empty()) {
    joined = partialChar_ + std::string(piece);
    partialChar_.clear();
    s = joined;
  }
  const std::size_t tail = incompleteTail(s);
  if (tail > 0) {
    partialChar_.assign(s.substr(s.size() - tail));
    s.remove_suffix(tail);
  }
  if (isValidUtf8(s)) {
    feed(s);
  } else {
    feed(sanitizeUtf8(s));
  }
}

void markdownWriter::feed(std::string_view s) {
  while (!s.empty()) {
    if (line_ == Line::Start) {
      if (s.front() == '\n') {
        s.remove_prefix(1);
        classify(true);
        endLine();
      } else {
        // A whole character at a time: what decides the line may go on as code, made inert whole.
        const std::size_t size = decodeUtf8(s).size;
        feedStart(s.substr(0, size));
        s.remove_prefix(size);
      }
      continue;
    }
    const void* nl = std::memchr(s.data(), '\n', s.size());
    const std::size_t upto = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s.data()) : s.size();
    const std::string_view part = s.substr(0, upto);
    switch (line_) {
      case Line::Prose:
        if (done_ == source_.size()) {
          // Nothing held: rendered straight from the piece, what waits kept.
          previous_ = charBefore(source_, done_, previous_);
          std::string_view text = part;
          while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
          std::size_t pos = 0;
          (void)renderInline(text, &pos, false, base_, previous_);
          previous_ = charBefore(part, pos, previous_);
          source_.assign(part.substr(pos));
          done_ = 0;
        } else {
          source_.append(part);
          advanceProse(false);
        }
        break;
      case Line::Code: writeCode(part); break;
      case Line::FenceOpen:
        head_.append(part);
        if (head_.size() > kMaxFenceInfo) {
          // Not a language: the line is shown as it came, as a code line.
          writeCode(head_);
          head_.clear();
          line_ = Line::Code;
        }
        break;
      case Line::TableRow: row_.append(part); break;
      case Line::FenceClose:
        head_.append(part);
        if (head_.size() > kMaxHeldStart) {
          writeCode(head_);
          head_.clear();
          line_ = Line::Code;
        }
        break;
      case Line::Skip:
      case Line::Start: break;
    }
    s.remove_prefix(upto);
    if (nl) {
      s.remove_prefix(1);
      endLine();
    }
  }
}

void markdownWriter::feedStart(std::string_view c) {
  head_ += c;
  (void)classify(false);
}

bool markdownWriter::classify(bool ended) {
  const std::string_view h = head_;
  std::size_t i = 0;
  while (i < h.size() && isBlank(h[i])) ++i;
  const std::string_view rest = h.substr(i);
  const bool full = h.size() >= kMaxHeldStart;
  if (!ended && !full && rest.empty()) return false;

  if (inCode_) {
    std::size_t run = 0;
    while (run < rest.size() && rest[run] == fenceChar_) ++run;
    if (run >= 3) {
      // The closing fence is not shown, unless text follows it on its line.
      inCode_ = false;
      line_ = Line::FenceClose;
      return true;
    }
    if (!ended && !full && run == rest.size()) return false;
    writeCode(head_);
    head_.clear();
    line_ = Line::Code;
    return true;
  }

  if (rest.empty()) {
    // A blank line (or spaces past the limit, which are prose).
    if (!ended) {
      std::string content(head_);
      head_.clear();
      endTable();
      startProse("", 0, "", 0, {}, content);
      return true;
    }
    head_.clear();
    endTable();
    out_.write('\n');
    lastLineEmpty_ = true;
    line_ = Line::Skip;
    return true;
  }

  // Undecided while what has come can still be more than one kind of line.
  const bool canWait = !ended && !full;
  const char c = rest[0];
  const std::size_t indent = std::min(i, width_ / 4);

  if (c == '|' && i <= 3) {
    row_.assign(head_);
    head_.clear();
    line_ = Line::TableRow;
    return true;
  }
  endTable();

  auto prose = [&](std::size_t skip, const std::string& first, std::size_t firstCells, std::string next,
                   std::size_t nextCells, Style base) {
    const std::string content = head_.substr(skip);
    head_.clear();
    startProse(first, firstCells, std::move(next), nextCells, base, content);
    return true;
  };
  auto paragraph = [&]() { return prose(i, std::string(indent, ' '), indent, std::string(indent, ' '), indent, {}); };

  if (c == '`' || c == '~') {
    std::size_t run = 0;
    while (run < rest.size() && rest[run] == c) ++run;
    if (run >= 3) {
      inCode_ = true;
      fenceChar_ = c;
      fenceInfoFrom_ = i + run;
      line_ = Line::FenceOpen;
      return true;
    }
    if (run == rest.size() && canWait) return false;
    return paragraph();
  }
  if (c == '#') {
    std::size_t level = 0;
    while (level < rest.size() && rest[level] == '#') ++level;
    if (level == rest.size() && canWait && level <= 6) return false;
    if (level <= 6 && (level == rest.size() || isBlank(rest[level]))) {
      if (!lastLineEmpty_) out_.write('\n');
      Style base;
      base.bits = level <= 2 ? kBold | kUnderline : kBold;
      std::size_t skip = i + level;
      while (skip < h.size() && isBlank(h[skip])) ++skip;
      return prose(skip, "", 0, "", 0, base);
    }
    return paragraph();
  }
  if (c == '>') {
    // Quote markers, each with one optional space, as far as they go.
    std::size_t j = i;
    std::size_t levels = 0;
    while (j < h.size() && h[j] == '>') {
      ++levels;
      ++j;
      if (j < h.size() && h[j] == ' ') ++j;
      std::size_t k = j;
      while (k < h.size() && h[k] == ' ') ++k;
      if (k < h.size() && h[k] == '>') j = k;
    }
    if (j == h.size() && canWait) return false;
    levels = std::min(levels, width_ / 8);
    std::string bars = repeated(kBar, levels);
    if (look_.styled) bars = sgr(kDim) + bars + "\x1b[0m";
    return prose(j, bars, 2 * levels, bars, 2 * levels, {});
  }
  if (c == '-' || c == '*' || c == '_' || c == '+') {
    // A thematic break is three or more of one of "-*_" with only spaces between; a list item a
    // marker of "-*+" and a space.
    const bool onlyMarks = rest.find_first_not_of(std::string(1, c) + " \t") == std::string_view::npos;
    if (onlyMarks && c != '+') {
      if (canWait) return false;
      if (ended && std::count(rest.begin(), rest.end(), c) >= 3) {
        head_.clear();
        writeRule();
        line_ = Line::Skip;
        return true;
      }
    }
    if (c != '_' && rest.size() >= 2 && isBlank(rest[1])) {
      // A task item: "[ ] " or "[x] " after the marker.
      std::size_t k = 1;
      while (k < rest.size() && isBlank(rest[k])) ++k;
      const std::string_view task = rest.substr(k, 4);
      const auto begins = [task](std::string_view box) { return box.substr(0, task.size()) == task; };
      if (canWait && task.size() < 4 && (begins("[ ] ") || begins("[x] ") || begins("[X] "))) return false;
      std::string marker = "\u2022 ";  // "• "
      std::size_t skip = i + k;
      if (task == "[ ] ") {
        marker = "\u2610 ";  // "☐ "
        skip += 4;
      } else if (task == "[x] " || task == "[X] ") {
        marker = "\u2611 ";  // "☑ "
        skip += 4;
      }
      std::string first = std::string(indent, ' ') + marker;
      return prose(skip, first, indent + 2, std::string(indent + 2, ' '), indent + 2, {});
    }
    if (rest.size() == 1 && c != '_' && canWait) return false;
    if (rest.size() == 1 && c != '_')
      return prose(h.size(), std::string(indent, ' ') + "\u2022 ", indent + 2, "", 0, {});
    return paragraph();
  }
  if (c >= '0' && c <= '9') {
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == rest.size() && canWait) return false;
    if (digits <= 9 && digits < rest.size() && (rest[digits] == '.' || rest[digits] == ')')) {
      if (digits + 1 == rest.size() && canWait) return false;
      if (digits + 1 == rest.size() || isBlank(rest[digits + 1])) {
        const std::string number(rest.substr(0, digits + 1));
        std::size_t skip = i + digits + 1;
        while (skip < h.size() && isBlank(h[skip])) ++skip;
        const std::size_t cells = indent + number.size() + 1;
        return prose(skip, std::string(indent, ' ') + number + " ", cells, std::string(cells, ' '), cells, {});
      }
    }
    return paragraph();
  }
  return paragraph();
}

void markdownWriter::startProse(const std::string& firstPrefix, std::size_t firstCells, std::string nextPrefix,
                                std::size_t nextCells, Style base, std::string_view content) {
  out_.write(firstPrefix);
  col_ = lineStartCol_ = firstCells;
  nextPrefix_ = std::move(nextPrefix);
  nextPrefixCells_ = nextCells;
  wordsOnLine_ = false;
  base_ = base;
  source_.assign(content);
  done_ = 0;
  previous_ = 0;
  line_ = Line::Prose;
  advanceProse(false);
}

void markdownWriter::advanceProse(bool ended) {
  std::string_view text = source_;
  if (!ended) {
    // Carriage returns at the end may be the line's end ("\r\n"), which drops them.
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  } else {
    while (!source_.empty() && source_.back() == '\r') source_.pop_back();
    text = source_;
  }
  (void)renderInline(text, &done_, ended, base_, previous_);
  if (done_ > 4096) {
    previous_ = charBefore(source_, done_, previous_);
    source_.erase(0, done_);
    done_ = 0;
  }
}

void markdownWriter::endLine() {
  switch (line_) {
    case Line::Start: return;  // classify(true) always decides
    case Line::Prose:
      advanceProse(true);
      endWord();
      endOutputLine();
      source_.clear();
      done_ = 0;
      links_.clear();
      lastLineEmpty_ = false;
      break;
    case Line::Code:
      if (codeReturn_) out_.write('\r');  // "\r\n", as the plain writer leaves it
      codeReturn_ = false;
      out_.write('\n');
      lastLineEmpty_ = false;
      break;
    case Line::FenceOpen: {
      std::string_view line = head_;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::string_view language = trimSpace(line.substr(std::min(fenceInfoFrom_, line.size())));
      if (textCells(sanitizeUtf8(language)) > width_) {
        // Wider than a line: the fence is shown as it came.
        writeCode(head_);
        if (codeReturn_) out_.write('\r');
        codeReturn_ = false;
        out_.write('\n');
        lastLineEmpty_ = false;
      } else if (!language.empty()) {
        const std::string shown = shownInert(language);
        out_.write(look_.styled ? sgr(kDim) + shown + "\x1b[0m" : shown);
        out_.write('\n');
        lastLineEmpty_ = false;
      }
      head_.clear();
      break;
    }
    case Line::FenceClose:
      if (head_.find_first_not_of(std::string(" \t\r") + fenceChar_) != std::string::npos) {
        writeCode(head_);
        if (codeReturn_) out_.write('\r');
        codeReturn_ = false;
        out_.write('\n');
        lastLineEmpty_ = false;
      }
      break;
    case Line::TableRow: {
      std::string row;
      row.swap(row_);
      while (!row.empty() && row.back() == '\r') row.pop_back();
      if (tableOverflow_) {
        printPlainLine(row);
        break;
      }
      if (table_.empty()) {
        table_.push_back(std::move(row));
        tableBytes_ = table_.back().size();
        tableConfirmed_ = false;
        break;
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
        break;
      }
      tableBytes_ += row.size();
      table_.push_back(std::move(row));
      if (table_.size() > kMaxTableRows + 2 || tableBytes_ > kMaxTableBytes) {
        for (const std::string& held : table_) printPlainLine(held);
        table_.clear();
        tableOverflow_ = true;
      }
      break;
    }
    case Line::Skip: break;
  }
  head_.clear();
  line_ = Line::Start;
}

void markdownWriter::writeCode(std::string_view part) {
  if (part.empty()) return;
  // A carriage return is left as it is only before the line feed: elsewhere it would move the
  // cursor back over what is shown.
  if (codeReturn_) out_.write("^M");
  codeReturn_ = part.back() == '\r';
  if (codeReturn_) part.remove_suffix(1);
  if (std::memchr(part.data(), '\r', part.size()) == nullptr) {
    out_.write(inert(part));
    return;
  }
  std::string shown = inert(part);
  std::string out;
  for (char c : shown) {
    if (c == '\r') {
      out += "^M";
    } else {
      out += c;
    }
  }
  out_.write(out);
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
  const std::string separator = look_.styled ? sgr(kDim) + " \u2502 " + "\x1b[0m" : " \u2502 ";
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
      out_.write(look_.styled ? sgr(kDim) + rule + "\x1b[0m" : rule);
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
  out_.write(look_.styled ? sgr(kDim) + rule + "\x1b[0m" : rule);
  out_.write('\n');
  lastLineEmpty_ = false;
}

markdownWriter::Style markdownWriter::withLink(Style base, std::string_view url) {
  if (!look_.hyperlinks || !isLinkableUrl(url) || links_.size() >= 0xFFFF) return base;
  links_.emplace_back(url);
  base.link = static_cast<std::uint16_t>(links_.size());
  return base;
}

// Layout.

void markdownWriter::put(std::string_view text, Style style) {
  if (capture_) {
    // A table cell: kept whole, spaces and all.
    if (!capture_->empty() && capture_->back().style == style) {
      capture_->back().text.append(text);
    } else {
      capture_->push_back(Segment{style, std::string(text)});
    }
    return;
  }
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == ' ' || b == '\t') {
      endWord();
      if (wordsOnLine_) {
        // A run of spaces takes the style of its first.
        if (spaceCells_ == 0) spaceStyle_ = style;
        ++spaceCells_;
      }
      ++i;
      continue;
    }
    if (b > 0x20 && b < 0x7F && word_.empty() && (spaceCells_ == 0 || spaceStyle_ == style)) {
      // Whole words of printable ASCII and the spaces between them that fit on the line go out at
      // once, as they would one by one: none breaks the line.
      const std::size_t room = width_ - std::min(width_, col_ + spaceCells_);
      std::size_t k = i;
      std::size_t lastEnd = i;  // the end of the last word followed by a space
#if defined(__SSE2__)
      // Sixteen bytes at a time while they are all printable ASCII and within the room.
      bool spaceBefore = false;
      while (k + 16 <= n && k - i <= room) {
        // The bytes of this block within the room: all sixteen but at the room's end.
        const std::size_t take = std::min<std::size_t>(16, room + 1 - (k - i));
        const unsigned within = take == 16 ? 0xFFFFu : (1u << take) - 1;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k));
        const unsigned bad = (swar::maskOf(_mm_or_si128(swar::belowSpace(v), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)))) |
                              swar::maskOf(v)) &
                             within;
        if (bad != 0) break;
        const unsigned spaces = swar::maskOf(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))) & within;
        const unsigned ends = spaces & ~((spaces << 1) | (spaceBefore ? 1u : 0u)) & within;
        if (ends != 0) lastEnd = k + 31 - static_cast<std::size_t>(std::countl_zero(ends));
        spaceBefore = (spaces & (1u << (take - 1))) != 0;
        k += take;
      }
#endif
      while (k < n && k - i <= room) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c == ' ') {
          if (text[k - 1] != ' ') lastEnd = k;
        } else if (static_cast<unsigned char>(c - 0x21) >= 0x7F - 0x21) {
          break;
        }
        ++k;
      }
      if (lastEnd > i) {
        writeSpaces();
        setStyle(style);
        out_.write(text.substr(i, lastEnd - i));
        col_ += lastEnd - i;
        wordsOnLine_ = true;
        breaks_.reset();
        i = lastEnd;
        continue;
      }
    }
    if (b > 0x20 && b < 0x7F) {
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(text[j] - 0x21) < 0x7F - 0x21) ++j;
      const std::string_view run = text.substr(i, j - i);
      // Most words: whole in this text, printable ASCII, and fitting.
      if (!(word_.empty() && j < n && (text[j] == ' ' || text[j] == '\t') && placedDirectly(run, style))) {
        putAscii(run, style);
      }
      i = j;
      continue;
    }
    const DecodedChar d = decodeUtf8(text.substr(i));
    putChar(text.substr(i, d.size), d.code, style);
    i += d.size;
  }
}

bool markdownWriter::placedDirectly(std::string_view word, Style style) {
  // As putAscii and placeWord would place it, when no part of it has to be broken off.
  const std::size_t cells = word.size();
  if (wordsOnLine_ && col_ + spaceCells_ + cells > width_) {
    if (cells > width_ - std::min(width_, nextPrefixCells_)) return false;
    breakLine();
  }
  if (cells > width_ - std::min(width_, col_ + spaceCells_)) return false;
  writeSpaces();
  setStyle(style);
  out_.write(word);
  col_ += cells;
  wordsOnLine_ = true;
  breaks_.reset();
  return true;
}

void markdownWriter::putAscii(std::string_view run, Style style) {
  if (word_.empty() || lastFirst_ >= 0x80 || lastFirst_ < 0x20) {
    // Whether the first one joins what came before is the tables' to say.
    putChar(run.substr(0, 1), static_cast<unsigned char>(run[0]), style);
    run.remove_prefix(1);
    if (run.empty()) return;
  }
  if (!word_.empty() && word_.back().style == style) {
    word_.back().text.append(run);
  } else {
    word_.push_back(Segment{style, std::string(run), false});
  }
  // Each begins a cluster of one cell: the one before each is complete.
  wordCells_ += lastCells_ + run.size() - 1;
  lastCells_ = 1;
  lastFirst_ = static_cast<unsigned char>(run.back());
  breaks_.tookAscii(lastFirst_);
  if (wordCells_ + (wordsOnLine_ ? spaceCells_ : 0) > width_ - std::min(width_, col_)) fillWhileOver();
}

void markdownWriter::putChar(std::string_view bytes, char32_t c, Style style) {
  const bool starts = breaks_.startsCluster(c) || word_.empty();
  const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
  if (!word_.empty() && word_.back().style == style) {
    word_.back().text.append(bytes);
    word_.back().mayHoldControls = word_.back().mayHoldControls || control;
  } else {
    word_.push_back(Segment{style, std::string(bytes), control});
  }
  if (!starts) {
    lastCells_ = cellsAfterJoining(lastCells_, lastFirst_, c);
    return;
  }
  wordCells_ += lastCells_;
  lastCells_ = charCells(c);
  lastFirst_ = c;
  if (wordCells_ + (wordsOnLine_ ? spaceCells_ : 0) > width_ - std::min(width_, col_)) fillWhileOver();
}

void markdownWriter::fillWhileOver() {
  // Only the word's complete clusters count: the last may still grow.
  const auto room = [this] { return width_ - std::min(width_, col_); };
  if (wordsOnLine_ && spaceCells_ + wordCells_ > room()) breakLine();
  while (wordCells_ > room()) {
    // As many whole clusters as fit go out; the line breaks after them.
    std::size_t fit = room();
    std::size_t used = 0;
    ClusterBreaks breaks;
    std::size_t cluster = 0;
    char32_t first = 0;
    std::size_t segIndex = 0;
    std::size_t clusterSeg = 0, clusterByte = 0;  // where the current cluster began
    bool stop = false;
    for (; segIndex < word_.size() && !stop; ++segIndex) {
      const std::string& t = word_[segIndex].text;
      for (std::size_t k = 0; k < t.size();) {
        const DecodedChar d = decodeUtf8(std::string_view(t).substr(k));
        if (breaks.startsCluster(d.code)) {
          if (used + cluster > fit) {
            stop = true;
            break;
          }
          used += cluster;
          clusterSeg = segIndex;
          clusterByte = k;
          cluster = charCells(d.code);
          first = d.code;
        } else {
          cluster = cellsAfterJoining(cluster, first, d.code);
        }
        k += d.size;
      }
    }
    // Emit segments before clusterSeg whole, and clusterSeg up to clusterByte.
    for (std::size_t k = 0; k < clusterSeg; ++k) emit(word_[k]);
    if (clusterByte > 0) {
      emit(Segment{word_[clusterSeg].style, word_[clusterSeg].text.substr(0, clusterByte),
                   word_[clusterSeg].mayHoldControls});
    }
    word_[clusterSeg].text.erase(0, clusterByte);
    word_.erase(word_.begin(), word_.begin() + static_cast<std::ptrdiff_t>(clusterSeg));
    col_ += used;
    wordCells_ -= used;
    wordsOnLine_ = true;
    breakLine();
  }
}

void markdownWriter::endWord() {
  if (word_.empty()) return;
  placeWord();
}

void markdownWriter::placeWord() {
  const std::size_t total = wordCells_ + lastCells_;
  if (wordsOnLine_ && col_ + spaceCells_ + total > width_) breakLine();
  wordCells_ = total;
  lastCells_ = 0;
  if (wordCells_ > width_ - std::min(width_, col_)) {
    writeSpaces();
    fillWhileOver();
  }
  writeSpaces();
  for (const Segment& s : word_) emit(s);
  col_ += wordCells_;
  word_.clear();
  wordCells_ = 0;
  lastCells_ = 0;
  breaks_.reset();
  wordsOnLine_ = true;
}

void markdownWriter::breakLine() {
  endOutputLine();
  out_.write(nextPrefix_);
  col_ = lineStartCol_ = nextPrefixCells_;
  wordsOnLine_ = false;
  spaceCells_ = 0;
}

void markdownWriter::endOutputLine() {
  setStyle({});
  out_.write('\n');
  spaceCells_ = 0;  // spaces at a line's end are dropped
}

void markdownWriter::emit(const Segment& segment) {
  if (segment.text.empty()) return;
  setStyle(segment.style);
  const std::string_view t = segment.text;
  if (!segment.mayHoldControls) {
    out_.write(t);
    return;
  }
  const bool hasTab = std::memchr(t.data(), '\t', t.size()) != nullptr;
  if (!hasTab && !hasUnsafeControlsInUtf8(t) && std::memchr(t.data(), '\r', t.size()) == nullptr) {
    out_.write(t);
    return;
  }
  out_.write(shownInert(t));
}

void markdownWriter::writeSpaces() {
  if (spaceCells_ == 0) return;
  setStyle(spaceStyle_);
  static constexpr std::string_view kSpaces = "                                ";
  for (std::size_t left = spaceCells_; left > 0;) {
    const std::size_t take = std::min(left, kSpaces.size());
    out_.write(kSpaces.substr(0, take));
    left -= take;
  }
  col_ += spaceCells_;
  spaceCells_ = 0;
}

void markdownWriter::changeStyle(Style style) {
  const bool linkChanges = style.link != active_.link;
  if (linkChanges && active_.link) out_.write(kOsc8Close);
  if (style.bits != active_.bits && look_.styled) {
    if (active_.bits) out_.write("\x1b[0m");
    if (style.bits) out_.write(sgr(style.bits));
  }
  if (linkChanges && style.link) {
    out_.write("\x1b]8;;");
    out_.write(links_[style.link - 1]);
    out_.write("\x1b\\");
  }
  active_ = style;
}

void markdownWriter::Flush() {
  if (!partialChar_.empty()) {
    const std::string replaced = sanitizeUtf8(partialChar_);
    partialChar_.clear();
    feed(replaced);
  }
  switch (line_) {
    case Line::Start:
      if (!head_.empty()) {
        if (head_.find_first_not_of(" \t") == std::string::npos && !inCode_) {
          head_.clear();  // spaces at the very end: no line
        } else {
          classify(true);
          if (line_ == Line::Code) {
            line_ = Line::Start;
            break;
          }
          endLine();
        }
      }
      break;
    case Line::Code:  // a code line without its "\n" went out as it came
      if (codeReturn_) out_.write("^M");
      codeReturn_ = false;
      line_ = Line::Start;
      break;
    case Line::Prose:
    case Line::FenceOpen:
    case Line::FenceClose:
    case Line::TableRow: endLine(); break;
    case Line::Skip: line_ = Line::Start; break;
  }
  endTable();
  setStyle({});
}

}  // namespace nusk
