// A buffered writer on a file descriptor: text collects in memory and goes out in one write(2)
// per flush, so a streamed reply costs one system call per network read, not one per piece.
#pragma once

#include <string>
#include <string_view>

namespace nusk {

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view bytes) { buffer_.append(bytes); }
  void write(char c) { buffer_.push_back(c); }
  // Sends everything buffered; write errors are ignored, as for any terminal output.
  void flush();

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace nusk
