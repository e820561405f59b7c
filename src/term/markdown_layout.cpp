// The layout of markdownWriter: words placed by display cells, wrapped with the prefix of their
// block, and the styles and links the terminal is told.
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/swar.h"
#include "base/utf8.h"
#include "term/markdown_text.h"
#include "term/markdown_writer.h"

namespace nusk {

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
    if (style.bits) out_.write(sgrOf(style.bits));
  }
  if (linkChanges && style.link) {
    out_.write("\x1b]8;;");
    out_.write(links_[style.link - 1]);
    out_.write("\x1b\\");
  }
  active_ = style;
}

}  // namespace nusk
