// Markdown of a streamed reply, styled for a terminal as it arrives, without ever moving the
// cursor back: what is not known yet is held, never printed and corrected, so the bytes out are a
// function of the bytes in and the width alone, however they were cut into pieces.
//
// Headings lose their markers and turn bold (levels 1 and 2 also underlined); **bold**, *italic*,
// _italic_, ~~struck~~ and `code` lose theirs by the flanking rules (a span is held until its
// closer, the end of its source line or one width of text, and otherwise printed as typed); list
// items get a bullet (numbers kept, tasks a box) and a hanging indent; block quotes a dim bar;
// fenced code a dim line with its language and its lines as the plain writer prints them; pipe
// tables are held to their end and drawn aligned; links and bare URLs are underlined and become
// terminal hyperlinks (OSC 8) with their host after them when their text is not the URL;
// thematic breaks a dim rule. Lines are wrapped by display cells (term/cell_width.h): no line but
// a code line is wider than the width. Control characters are shown inert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/cell_width.h"
#include "term/output.h"

namespace nusk {

struct MarkdownLook {
  bool styled = true;      // SGR attributes (false: NO_COLOR; the structure stays)
  bool hyperlinks = true;  // OSC 8 around links
};

// The most rows and bytes of a table held before it is drawn; past either, its lines are printed
// as they came.
inline constexpr std::size_t kMaxTableRows = 200;
inline constexpr std::size_t kMaxTableBytes = std::size_t{256} * 1024;

// The OSC 8 hyperlink around `text`, or `text` alone when `url` may not go into an escape
// sequence (anything but printable ASCII without spaces, or longer than 2048 bytes).
std::string hyperlinked(std::string_view text, std::string_view url);
// Whether `url` may go into an OSC 8 sequence.
bool isLinkableUrl(std::string_view url);

class markdownWriter {
 public:
  markdownWriter(Output& out, std::size_t width, MarkdownLook look);

  // Takes the next piece of the reply (any bytes: invalid UTF-8 is shown as U+FFFD).
  void WriteString(std::string_view piece);
  // Prints whatever is held at the end of a reply.
  void Flush();

  // Text styles; a link is one more attribute, its target in links_.
  struct Style {
    std::uint8_t bits = 0;
    std::uint16_t link = 0;  // 0: none; else links_[link - 1]
    bool operator==(const Style&) const = default;
  };
  static constexpr std::uint8_t kBold = 1, kItalic = 2, kUnderline = 4, kStrike = 8, kCode = 16, kDim = 32;

 private:
  struct Segment {
    Style style;
    std::string text;
    bool mayHoldControls = true;  // false: known to hold no control character, written as it is
  };
  enum class Line { Start, Prose, Code, FenceOpen, FenceClose, Skip, TableRow };

  void feed(std::string_view s);
  void feedStart(std::string_view c);
  void endLine();
  // The held start of a line is decided (or the line ended, `ended`): true when it is.
  bool classify(bool ended);
  void startProse(const std::string& firstPrefix, std::size_t firstCells, std::string nextPrefix, std::size_t nextCells,
                  Style base, std::string_view content);
  // A whole line of a table (or of what may begin one).
  void tableLine(std::string row);
  void endTable();
  void writeCode(std::string_view part);
  void drawTableOrLines();
  void printPlainLine(std::string_view line);
  void writeRule();

  // Inline spans (markdown_inline.cpp): renders text[*pos...] as far as it is decided; `ended`
  // when no more text follows. Returns false when it stopped to wait for more.
  bool renderInline(std::string_view text, std::size_t* pos, bool ended, Style base, char32_t previous);
  enum class Span { Done, Literal, NeedMore };
  Span tryDelimiters(std::string_view text, std::size_t* pos, bool ended, Style base, char32_t previous);
  Span tryCode(std::string_view text, std::size_t* pos, bool ended, Style base);
  Span tryLink(std::string_view text, std::size_t* pos, bool ended, Style base);
  Span tryBareUrl(std::string_view text, std::size_t* pos, bool ended, Style base, char32_t previous);
  void advanceProse(bool ended);
  Style withLink(Style base, std::string_view url);
  // The character before text[pos], or `previous` at its start.
  static char32_t charBefore(std::string_view text, std::size_t pos, char32_t previous);

  // Laying out words (here): text goes to the current word until a space ends it.
  void put(std::string_view text, Style style);
  void putChar(std::string_view bytes, char32_t c, Style style);
  // A run of printable ASCII other than space: one cell and one cluster a byte.
  void putAscii(std::string_view run, Style style);
  // A whole word of printable ASCII that fits where it goes, written straight from the text.
  bool placedDirectly(std::string_view word, Style style);
  void endWord();
  void placeWord();
  void breakLine();
  void fillWhileOver();
  void endOutputLine();
  void emit(const Segment& segment);
  void emitText(std::string_view text, Style style);
  void setStyle(Style style) {
    if (!(style == active_)) changeStyle(style);
  }
  void changeStyle(Style style);
  // The held spaces before the next word, in their style.
  void writeSpaces();

  Output& out_;
  std::size_t width_;
  MarkdownLook look_;
  std::string partialChar_;

  Line line_ = Line::Start;
  std::string head_;  // Start: the line as far as it is held
  bool inCode_ = false;
  char fenceChar_ = '`';
  std::size_t fenceInfoFrom_ = 0;  // FenceOpen: where the info string begins in head_
  bool lastLineEmpty_ = true;
  bool codeReturn_ = false;  // Code: a carriage return held, out as it is only before the line feed

  // Prose: the source line's content not yet rendered, from done_ on.
  std::string source_;
  std::size_t done_ = 0;
  char32_t previous_ = 0;  // the character before source_[done_] (0: the line's start)
  Style base_;

  // Tables: the held source lines; the first may be a header still waiting for its delimiter row.
  std::vector<std::string> table_;
  std::size_t tableBytes_ = 0;
  bool tableConfirmed_ = false;
  bool tableOverflow_ = false;  // past the limits: rows go out as they come until the table ends
  std::string row_;             // TableRow: the line so far

  // Layout.
  std::string nextPrefix_;
  std::size_t nextPrefixCells_ = 0;
  std::size_t lineStartCol_ = 0;  // the cells of this output line's prefix
  std::size_t col_ = 0;
  bool wordsOnLine_ = false;    // a word is out on this output line
  std::size_t spaceCells_ = 0;  // spaces held before the next word
  Style spaceStyle_;
  std::vector<Segment> word_;
  std::size_t wordCells_ = 0;  // cells of the word's clusters that are complete
  std::size_t lastCells_ = 0;  // cells of its last cluster, which a mark may still join
  char32_t lastFirst_ = 0;     // the first character of that cluster
  ClusterBreaks breaks_;
  Style active_;  // what the terminal has been told
  std::vector<std::string> links_;
  std::vector<Segment>* capture_ = nullptr;  // tables: inline rendering into cells
};

}  // namespace nusk
