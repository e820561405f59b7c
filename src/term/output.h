// A buffered writer on a file descriptor: text collects in memory and goes out in one write(2)
// per flush, so a streamed reply costs one system call per network read, not one per piece.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nusk {

class Output {
 public:
  // Writes to `fd`; a terminal when isTerminalOutput says so.
  explicit Output(int fd);
  // Collects into `sink` instead (tests, fuzzers, benchmarks): each flush appends to it;
  // `terminal` says whether text is treated as for a terminal.
  Output(std::string& sink, bool terminal) : sink_(&sink), isTerminal_(terminal) {}
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view bytes) { buffer_.append(bytes); }
  void write(char c) { buffer_.push_back(c); }
  // Text that came from outside (the network, a file): on a terminal its control characters are
  // shown in an inert form (inertControls), elsewhere it passes unchanged.
  void writeUntrusted(std::string_view text);
  // Sends everything buffered; write errors are ignored, as for any terminal output.
  void flush();

  bool isTerminal() const { return isTerminal_; }

  // On a terminal: the column the cursor stands at after what has been flushed, when it is known:
  // a line feed has gone out, and every byte after the last one is a printable ASCII character
  // (one column each). Nothing after a tab, a control or any other character, whose width the
  // terminal decides, and before the first line feed.
  std::optional<std::size_t> column() const { return lineKnown_ ? std::optional(lineColumns_) : std::nullopt; }

 private:
  int fd_ = -1;
  std::string* sink_ = nullptr;
  bool isTerminal_;
  std::string buffer_;
  bool lineKnown_ = false;
  std::size_t lineColumns_ = 0;
};

// `text` with the control characters that could steer a terminal made visible and harmless:
// C0 controls other than line feed, tab and carriage return as "^@".."^_", DEL as "^?", and the
// C1 controls (U+0080..U+009F) as "M-^@".."M-^_", and a raw byte 0x80..0x9F that is not part of a
// valid UTF-8 character (a C1 control to a terminal that reads 8-bit controls) in the same form as
// the C1 control of that number, "M-^@".."M-^_". Everything else is unchanged, other invalid
// bytes included.
std::string inertControls(std::string_view text);

// "error: MESSAGE\n" on standard error, the message made inert when that is a terminal.
void printError(std::string_view message);

// "LINE\n" on standard error, made inert when that is a terminal.
void printNote(std::string_view line);

// What an error's answer says to do (Error::hint), dim and inert on its own line of standard
// error, only when that is a terminal and there is a hint: scripts see the error line alone.
void printHint(std::string_view hint);

// Whether `text` holds anything that inertControls would change.
bool hasUnsafeControls(std::string_view text);
// The same for text known to be valid UTF-8 (a decoded JSON string, as reply text is), which
// can hold no raw C1 byte: the check of the whole text for one is left out.
bool hasUnsafeControlsInUtf8(std::string_view text);

}  // namespace nusk
