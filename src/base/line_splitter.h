// Splits a byte stream that arrives in pieces into lines: a line ends at "\n", one "\r" before it
// is dropped, and a last line without "\n" still counts. A line may hold at most maxLineBytes - 1
// bytes before its "\n"; a longer one stops the splitter with tooLong() set.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace nusk {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

  // Hands every complete line to onLine(std::string_view) -> bool. Returns false once onLine
  // returned false or a line was too long; the splitter must not be fed after that.
  template <typename OnLine>
  bool feed(std::string_view bytes, OnLine&& onLine) {
    while (!bytes.empty()) {
      const void* found = std::memchr(bytes.data(), '\n', bytes.size());
      if (!found) {
        if (pending_.size() + bytes.size() >= maxLineBytes_) return fail();
        pending_.append(bytes);
        return true;
      }
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
      if (pending_.size() + end >= maxLineBytes_) return fail();
      bool more;
      if (pending_.empty()) {
        more = onLine(dropCR(bytes.substr(0, end)));  // the common case: no copy
      } else {
        pending_.append(bytes.substr(0, end));
        more = onLine(dropCR(pending_));
        pending_.clear();
      }
      bytes.remove_prefix(end + 1);
      if (!more) return false;
    }
    return true;
  }

  // Ends the input: a pending last line without "\n" is handed on.
  template <typename OnLine>
  bool finish(OnLine&& onLine) {
    if (pending_.empty()) return true;
    std::string last;
    last.swap(pending_);
    return onLine(dropCR(last));
  }

  bool tooLong() const { return tooLong_; }

 private:
  static std::string_view dropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  bool fail() {
    tooLong_ = true;
    pending_.clear();
    return false;
  }

  std::size_t maxLineBytes_;
  std::string pending_;
  bool tooLong_ = false;
};

}  // namespace nusk
