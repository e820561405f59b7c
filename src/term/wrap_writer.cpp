#include "term/wrap_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/swar.h"
#include "base/utf8.h"
#include "sys/io.h"

namespace nusk {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes that end a word: space, tab and line feed.
struct WordEnds {
  bool ends[256];
  constexpr WordEnds() : ends() { ends[0x20] = ends[0x09] = ends[0x0a] = true; }  // ' ', '\t', '\n'
};
constexpr WordEnds kWordEnds;

// The end of the word starting at `from` (the first space, tab or line feed, or the end of `s`),
// and its characters: the bytes that are not continuation bytes (10xxxxxx), `s` being valid UTF-8.
std::size_t wordEnd(std::string_view s, std::size_t from, std::size_t* chars) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = from;
  const std::size_t n = s.size();
  std::size_t count = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = swar::load(s.data() + i);
    const std::uint64_t continuation = v & ~(v << 1) & swar::kHigh;
    const std::uint64_t ends = swar::equalTo(v, ' ') | swar::equalTo(v, '\t') | swar::equalTo(v, '\n');
    if (ends) {
      // The lowest flagged byte is a true match (only bytes after a match may be flagged wrongly).
      const std::size_t k = static_cast<std::size_t>(std::countr_zero(ends)) / 8;
      const std::uint64_t inWord = continuation & ((std::uint64_t{1} << (8 * k)) - 1);
      *chars = count + k - swar::countFlagged(inWord);
      return i + k;
    }
    count += 8 - swar::countFlagged(continuation);
  }
  for (; i < n && !kWordEnds.ends[bytes[i]]; ++i) count += (bytes[i] & 0xC0) != 0x80;
  *chars = count;
  return i;
}

// Where the words from `from` on that fit in `room` characters end: the end of the last word that
// a space or tab follows inside `s` and whose end is at most `room` characters from `from`, with no
// line feed before it; `from` when there is none. Sets *chars to the characters up to that end.
std::size_t fittingWordsEnd(std::string_view s, std::size_t from, std::size_t room, std::size_t* chars) {
  const std::size_t n = s.size();
  // The longest stretch from `from` of at most `room` characters before any line feed: sixteen
  // bytes at a time while they hold no line feed and fit, then byte by byte.
  std::size_t end = from;
  std::size_t count = 0;
  bool exact = false;
  for (; end + 16 <= n; end += 16) {
    const swar::TextBlock block = swar::textBlock16(s.data() + end);
    if (block.lineFeed) {
      // The stretch ends at the line feed when the characters before it fit.
      const swar::WordMasks masks = swar::wordMasks16(s.data() + end);
      const auto k = static_cast<unsigned>(std::countr_zero(masks.lineFeeds));
      const std::size_t before = swar::bits16(masks.starts & ((1U << k) - 1));
      if (count + before <= room) {
        end += k;
        count += before;
        exact = true;
      }
      break;
    }
    const std::size_t here = 16 - block.continuations;
    if (count + here > room) {
      if (block.continuations == 0) {
        // ASCII: one character a byte, so the stretch ends where the room does.
        end += room - count;
        count = room;
        exact = true;
      }
      break;
    }
    count += here;
  }
  if (!exact && end < n && end + 16 > n && n >= 16) {
    // Fewer than sixteen bytes left: when they are ASCII without a line feed (read as the end of
    // the last sixteen bytes), one character a byte, so the stretch ends at the end or the room.
    if ((swar::wideOrLineFeed16(s.data() + n - 16) >> (16 - (n - end))) == 0) {
      const std::size_t take = std::min(n - end, room - count);
      end += take;
      count += take;
      exact = true;
    }
  }
  for (; !exact && end < n && s[end] != '\n'; ++end) {
    const std::size_t here = (static_cast<unsigned char>(s[end]) & 0xC0) != 0x80;
    if (count + here > room) break;
    count += here;
  }
  // Back to the last word end: a space or tab (inside `s`) right after a byte that is neither;
  // the characters stepped over are not counted.
  std::size_t cut = end < n ? end : n - 1;
  if (cut >= 15) {
    // Among the sixteen bytes up to `cut`: the last space or tab after `from` that follows a byte
    // that is neither. The window's first byte is left to the walk below, as the byte before it
    // is not in the masks; a window with no word end goes to it too.
    const std::size_t window = cut - 15;
    const swar::WordMasks masks = swar::wordMasks16(s.data() + window);
    unsigned ends = masks.blanks & ~(masks.blanks << 1) & ~1U;
    if (from >= window) ends &= ~((2U << (from - window)) - 1);
    if (ends != 0) {
      const unsigned at = 31U - static_cast<unsigned>(std::countl_zero(ends));
      // The characters from that end up to `end` (at most one past the window).
      const unsigned upTo = (1U << (end - window)) - 1;
      *chars = count - swar::bits16(masks.starts & upTo & ~((1U << at) - 1));
      return window + at;
    }
  }
  std::size_t over = 0;  // characters in s[cut, end)
  while (cut > from && !(isBlank(s[cut]) && !isBlank(s[cut - 1]))) {
    if (cut < end) over += (static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80;
    --cut;
  }
  if (cut == from || !isBlank(s[cut])) return from;
  *chars = count - over - (cut < end);
  return cut;
}

}  // namespace

void wrapWriter::WriteString(std::string_view piece) {
  // A character split between two pieces is put together before it is decoded.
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
  // Invalid bytes become U+FFFD; each is replaced on its own, so pieces can be checked apart.
  if (isValidUtf8(s)) {
    feed(s);
  } else {
    feed(sanitizeUtf8(s));
  }
}

void wrapWriter::feed(std::string_view s) {
  while (!s.empty()) {
    switch (line_) {
      case Line::Start: {
        // A fence is three backticks after the indentation: only these few bytes are held.
        const char c = s.front();
        if ((backticks_ == 0 && isBlank(c)) || c == '`') {
          head_ += c;
          s.remove_prefix(1);
          if (c == '`' && ++backticks_ == 3) {
            inCode_ = !inCode_;
            out_.write(head_);
            head_.clear();
            backticks_ = 0;
            col_ = 0;
            line_ = Line::Raw;
          }
        } else {
          leaveStart();
        }
        break;
      }
      case Line::Raw: {
        const void* nl = std::memchr(s.data(), '\n', s.size());
        const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s.data()) + 1 : s.size();
        out_.write(s.substr(0, take));
        s.remove_prefix(take);
        if (nl) line_ = Line::Start;
        break;
      }
      case Line::Prose: s = feedProse(s); break;
    }
  }
}

void wrapWriter::leaveStart() {
  backticks_ = 0;
  if (inCode_) {
    out_.write(head_);
    head_.clear();
    line_ = Line::Raw;
    return;
  }
  line_ = Line::Prose;
  std::string held;
  held.swap(head_);
  (void)feedProse(held);  // no "\n" in it: the line goes on
}

std::string_view wrapWriter::feedProse(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Spaces and tabs of this piece waiting for the word after them; those of an earlier piece are
  // in spaces_ (only one of the two holds any).
  std::string_view spaces;
  // Whether to look for words that fit: not again before the word a look stopped at is placed.
  bool look = true;
  while (i < n) {
    if (look && spaces_.empty() && word_.empty() && !streamed_ && col_ < width_) {
      look = false;
      // Nothing held from an earlier piece: the spaces before i (of this piece, just before it)
      // and the whole words after them that fit on the line go out at once, as they would one by
      // one (none of them breaks the line, and a first word at the line's start is not tested).
      const std::size_t start = i - spaces.size();
      std::size_t chars = 0;
      const std::size_t cut = fittingWordsEnd(s, start, width_ - col_, &chars);
      if (cut > start) {
        out_.write(s.substr(start, cut - start));
        col_ += chars;
        spaces = {};
        i = cut;
      }
    }
    const char c = s[i];
    if (isBlank(c)) {
      // The word before the spaces has ended; the spaces wait for the next word.
      if (!word_.empty()) placeHeldWord();
      if (streamed_) endStreamedWord();
      std::size_t j = i + 1;
      while (j < n && isBlank(s[j])) ++j;
      const std::string_view run(s.data() + i, j - i);
      if (spaces_.empty()) {
        spaces = run;
      } else {
        spaces_.append(run);
      }
      i = j;
    } else if (c == '\n') {
      endProseLine();
      return s.substr(i + 1);
    } else {
      std::size_t chars;
      const std::size_t j = wordEnd(s, i, &chars);
      std::string_view word(s.data() + i, j - i);
      if (streamed_) {
        streamWord(word, chars);
      } else if (word_.empty() && j < n) {
        // A whole word in this piece: placed straight from it. Carriage returns just before the
        // line's end are not part of it.
        if (s[j] == '\n') {
          while (!word.empty() && word.back() == '\r') {
            word.remove_suffix(1);
            --chars;
          }
        }
        if (!word.empty()) {
          if (spaces_.empty()) {
            placeWord(spaces, word, chars);
          } else {
            placeWord(spaces_, word, chars);
            spaces_.clear();
          }
          spaces = {};
          look = true;
        }
      } else {
        // The word goes on in the next piece.
        spaces_.append(spaces);
        spaces = {};
        word_.append(word);
        wordChars_ += chars;
        placeRunningWord();
      }
      i = j;
    }
  }
  spaces_.append(spaces);
  // Spaces past the end of the line are dropped whatever comes after them (the next word goes to
  // a new line, or the line ends): enough of them to say so is all that is held.
  if (col_ > 0 && spaces_.size() > width_) spaces_.resize(width_);
  return {};
}

void wrapWriter::endProseLine() {
  // Carriage returns just before the line's end are not part of its last word.
  while (!word_.empty() && word_.back() == '\r') {
    word_.pop_back();
    --wordChars_;
  }
  if (!word_.empty()) placeHeldWord();
  streamed_ = false;
  heldReturns_ = 0;  // carriage returns at the line's end go, as above
  spaces_.clear();   // spaces and tabs at the end of a line are dropped
  out_.write('\n');
  col_ = 0;
  line_ = Line::Start;
}

void wrapWriter::placeHeldWord() {
  placeWord(spaces_, word_, wordChars_);
  spaces_.clear();
  word_.clear();
  wordChars_ = 0;
}

void wrapWriter::placeRunningWord() {
  // Carriage returns at the end would not count if the line ended right after them.
  std::size_t returns = 0;
  while (returns < word_.size() && word_[word_.size() - 1 - returns] == '\r') ++returns;
  if (returns == word_.size() || col_ + spaces_.size() + wordChars_ - returns <= width_) return;
  // Past the width however it ends: placed now, as placeWord would place it whole.
  placeWord(spaces_, std::string_view(word_).substr(0, word_.size() - returns), wordChars_ - returns);
  spaces_.clear();
  word_.clear();
  wordChars_ = 0;
  streamed_ = true;
  heldReturns_ = returns;
}

void wrapWriter::streamWord(std::string_view bytes, std::size_t chars) {
  std::size_t returns = 0;
  while (returns < bytes.size() && bytes[bytes.size() - 1 - returns] == '\r') ++returns;
  if (returns == bytes.size()) {
    heldReturns_ += returns;
    return;
  }
  for (; heldReturns_ > 0; --heldReturns_) {
    out_.write('\r');
    ++col_;
  }
  out_.write(bytes.substr(0, bytes.size() - returns));
  col_ += chars - returns;
  heldReturns_ = returns;
}

void wrapWriter::endStreamedWord() {
  // Followed by a space or tab: its carriage returns are part of it.
  for (; heldReturns_ > 0; --heldReturns_) {
    out_.write('\r');
    ++col_;
  }
  streamed_ = false;
}

void wrapWriter::placeWord(std::string_view spaces, std::string_view word, std::size_t chars) {
  // No test at the start of a line: indentation and an over-long first word stay whole.
  if (col_ > 0 && col_ + spaces.size() + chars > width_) {
    out_.write('\n');
    col_ = 0;
    spaces = {};  // the spaces at a break are dropped
  }
  if (!spaces.empty() && spaces.data() + spaces.size() == word.data()) {
    out_.write(std::string_view(spaces.data(), spaces.size() + word.size()));  // side by side in the piece
  } else {
    out_.write(spaces);
    out_.write(word);
  }
  col_ += spaces.size() + chars;
}

void wrapWriter::Flush() {
  if (!partialChar_.empty()) {
    const std::string replaced = sanitizeUtf8(partialChar_);
    partialChar_.clear();
    feed(replaced);
  }
  switch (line_) {
    case Line::Start:
      if (head_.empty()) return;  // no line begun
      leaveStart();
      if (line_ == Line::Prose) {
        endProseLine();
      } else {
        line_ = Line::Start;
      }
      return;
    case Line::Raw:
      line_ = Line::Start;  // a fence or code line without its "\n" went out as it came
      return;
    case Line::Prose: endProseLine(); return;
  }
}

}  // namespace nusk
