#include "term/output.h"

#include "base/swar.h"
#include "sys/io.h"
#include "sys/streams.h"

namespace nusk {
namespace {

bool isUnsafeC0(unsigned char b) { return (b < 0x20 && b != '\n' && b != '\t' && b != '\r') || b == 0x7F; }

// A C1 control encoded in UTF-8: 0xC2 followed by 0x80..0x9F.
bool isC1At(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

}  // namespace

Output::Output(int fd) : fd_(fd), isTerminal_(isTerminalOutput(fd)) {}

void Output::writeUntrusted(std::string_view text) {
  if (isTerminal_ && hasUnsafeControls(text)) {
    buffer_.append(inertControls(text));
  } else {
    buffer_.append(text);
  }
}

void Output::flush() {
  if (buffer_.empty()) return;
  if (isTerminal_) {
    // Where the cursor will stand: counted from the last line feed, while the bytes since are
    // printable ASCII.
    std::string_view tail = buffer_;
    if (const std::size_t nl = tail.rfind('\n'); nl != std::string_view::npos) {
      tail.remove_prefix(nl + 1);
      lineKnown_ = true;
      lineColumns_ = 0;
    }
    for (const char c : tail) {
      if (c < 0x20 || c > 0x7E) lineKnown_ = false;
    }
    lineColumns_ += tail.size();
  }
  if (sink_ != nullptr) {
    sink_->append(buffer_);
    buffer_.clear();
    return;
  }
  (void)writeAll(fd_, buffer_);
  buffer_.clear();
}

void printError(std::string_view message) {
  Output err(2);
  err.write("error: ");
  err.writeUntrusted(message);
  err.write('\n');
}

void printNote(std::string_view line) {
  Output err(2);
  err.writeUntrusted(line);
  err.write('\n');
}

bool hasUnsafeControls(std::string_view text) {
  std::size_t i = 0;
  while (true) {
    i += swar::controlSuspectStop(text.data() + i, text.size() - i);
    if (i >= text.size()) return false;
    // A suspect byte is a control unless it is 0xC2 that does not begin a C1 control.
    if (static_cast<unsigned char>(text[i]) != 0xC2 || isC1At(text, i)) return true;
    ++i;
  }
}

std::string inertControls(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (isUnsafeC0(b)) {
      out += '^';
      out += b == 0x7F ? '?' : static_cast<char>(b + 0x40);
    } else if (isC1At(text, i)) {
      out += "M-^";
      out += static_cast<char>(static_cast<unsigned char>(text[i + 1]) - 0x80 + 0x40);
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace nusk
