// Word wrapping of a streamed reply: prose lines are broken between words so that no line exceeds
// `width` characters, and fenced code blocks pass through unchanged. Text is printed as soon as
// its place is known: a word once the space or line end after it has arrived, or once it runs past
// the width (its place is then known too: at the start of a line, where it stays whole), a code
// line once its start shows it is not a fence. The bytes and their order are those of wrapping
// each whole line at its end; only the moment they are printed is earlier. At most about a line's
// worth is held, but for the spaces and tabs that begin a line (whether a word follows them, which
// keeps them, or the line ends, which drops them, is not known until then).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "term/output.h"

namespace nusk {

class wrapWriter {
 public:
  wrapWriter(Output& out, std::size_t width) : out_(out), width_(width) {}

  // Takes the next piece of the reply and prints what can be placed already; the rest waits.
  void WriteString(std::string_view s);
  // The same for a piece known to be valid UTF-8 made of whole characters (decoded JSON, as reply
  // text is): the checks that would find nothing to hold back or replace are left out.
  void WriteValidString(std::string_view s) {
    if (partialChar_.empty()) {
      feed(s);
    } else {
      WriteString(s);
    }
  }
  // Prints whatever is pending at the end of a reply.
  void Flush();

 private:
  // Where the current line stands.
  enum class Line {
    Start,  // its indentation and up to two backticks held: a fence or not is still open
    Raw,    // a fence or a line inside a code block: passed on as it comes, up to its "\n"
    Prose,  // words are placed as they end
  };

  // Takes valid UTF-8 made of whole characters.
  void feed(std::string_view s);
  // A fence is ruled out: the held start of the line goes on as code or as prose.
  void leaveStart();
  // Takes prose up to and including the line's "\n"; returns what follows it.
  std::string_view feedProse(std::string_view s);
  // The line's "\n" or the reply's end: carriage returns at the end and trailing spaces go.
  void endProseLine();
  void placeHeldWord();
  // A held word that runs past the width is placed as far as it has come; the rest follows as it
  // arrives (streamed_), carriage returns at its end held back in case the line ends there.
  void placeRunningWord();
  void streamWord(std::string_view bytes, std::size_t chars);
  void endStreamedWord();
  // Prints a word after the spaces before it, first breaking the line when both would not fit.
  void placeWord(std::string_view spaces, std::string_view word, std::size_t chars);

  Output& out_;
  std::size_t width_;
  std::size_t col_ = 0;
  bool inCode_ = false;
  Line line_ = Line::Start;
  std::string head_;             // Start: held indentation and backticks
  std::size_t backticks_ = 0;    // Start: backticks in head_
  std::string spaces_;           // Prose: spaces and tabs since the last placed word
  std::string word_;             // Prose: the word not yet ended
  std::size_t wordChars_ = 0;    // characters in word_
  bool streamed_ = false;        // Prose: the word not yet ended is placed, and goes on as it comes
  std::size_t heldReturns_ = 0;  // Prose: carriage returns at the end of the streamed word, not yet out
  std::string partialChar_;      // the start of a character whose other bytes come with the next piece
};

}  // namespace nusk
