#include "term/output.h"

#include <cassert>
#include <cstring>

#include "base/swar.h"
#include "base/utf8.h"
#include "sys/io.h"
#include "sys/streams.h"
#include "term/style.h"

namespace nusk {
namespace {

bool isUnsafeC0(unsigned char b) { return (b < 0x20 && b != '\n' && b != '\t' && b != '\r') || b == 0x7F; }

// A C1 control encoded in UTF-8: 0xC2 followed by 0x80..0x9F.
bool isC1At(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// A byte 0x80..0x9F that begins no valid UTF-8 sequence: in a terminal that reads 8-bit controls
// (one not in UTF-8 mode) it is a C1 control itself, 0x9B a CSI and 0x9D an OSC.
bool isRawC1(unsigned char b) { return b >= 0x80 && b <= 0x9F; }

// Whether invalid UTF-8 in `text` holds a raw C1 byte. Valid text (nearly every piece) is passed
// by one quick check.
bool hasRawC1(std::string_view text) {
  if (isValidUtf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar d = decodeUtf8(text.substr(i));
    if (d.size == 1 && isRawC1(static_cast<unsigned char>(text[i]))) return true;
    i += d.size;
  }
  return false;
}

// Whether every byte of `text`, which holds no line feed, is printable ASCII (0x20 to 0x7E): scanned
// sixteen bytes at a time, as this runs on every flush of a reply.
bool isPrintableAscii(std::string_view text) {
  return swar::asciiPrefix(text.data(), text.size()) == text.size() &&
         swar::controlSuspectStop(text.data(), text.size()) == text.size() &&
         std::memchr(text.data(), '\t', text.size()) == nullptr &&
         std::memchr(text.data(), '\r', text.size()) == nullptr;
}

void appendCaret(std::string& out, unsigned char c1) {
  out += "M-^";
  out += static_cast<char>(c1 - 0x80 + 0x40);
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
    if (lineKnown_ && !isPrintableAscii(tail)) lineKnown_ = false;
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

void printHint(std::string_view hint) {
  Output err(2);
  if (hint.empty() || !err.isTerminal()) return;
  err.write(dim(inertControls(hint)));
  err.write('\n');
}

bool hasUnsafeControlsInUtf8(std::string_view text) {
  assert(isValidUtf8(text));
  std::size_t i = 0;
  while (true) {
    i += swar::controlSuspectStop(text.data() + i, text.size() - i);
    if (i >= text.size()) return false;
    // A suspect byte is a control unless it is 0xC2 that does not begin a C1 control.
    if (static_cast<unsigned char>(text[i]) != 0xC2 || isC1At(text, i)) return true;
    ++i;
  }
}

bool hasUnsafeControls(std::string_view text) {
  std::size_t i = 0;
  while (true) {
    i += swar::controlSuspectStop(text.data() + i, text.size() - i);
    if (i >= text.size()) return hasRawC1(text);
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
      appendCaret(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (b >= 0x80) {
      // A whole character is copied as it is; a byte that begins none is shown in the form of the
      // C1 control it would be read as, or copied when it is no control (0xA0..0xFF).
      const DecodedChar d = decodeUtf8(text.substr(i));
      if (d.size == 1 && isRawC1(b)) {
        appendCaret(out, b);
      } else {
        out.append(text.substr(i, d.size));
      }
      i += d.size - 1;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace nusk
