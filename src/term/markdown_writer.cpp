#include "term/markdown_writer.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "term/markdown_text.h"

namespace nusk {

namespace {

// A line's start is held while it may still turn out to be any kind of block; past this many
// bytes it is prose (or code) whatever follows.
constexpr std::size_t kMaxHeldStart = 256;
// A fence's line is held up to this many bytes (more than the widest line of 1000 cells takes).
constexpr std::size_t kMaxFenceInfo = 4096;
// A URL longer than this is not put into an escape sequence (terminals cap theirs near here).
constexpr std::size_t kMaxLinkBytes = 2048;

constexpr std::string_view kBar = "\u2502 ";  // "│ "

bool isBlank(char c) { return c == ' ' || c == '\t'; }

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
  const std::size_t tail = incompleteUtf8Tail(s);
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
    if (look_.styled) bars = sgrOf(kDim) + bars + "\x1b[0m";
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
        out_.write(look_.styled ? sgrOf(kDim) + shown + "\x1b[0m" : shown);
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
      tableLine(std::move(row));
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
    out_.write(inertCode(part));
    return;
  }
  std::string shown = inertCode(part);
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

markdownWriter::Style markdownWriter::withLink(Style base, std::string_view url) {
  if (!look_.hyperlinks || !isLinkableUrl(url) || links_.size() >= 0xFFFF) return base;
  links_.emplace_back(url);
  base.link = static_cast<std::uint16_t>(links_.size());
  return base;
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
