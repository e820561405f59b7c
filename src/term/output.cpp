#include "term/output.h"

#include "sys/io.h"

namespace nusk {

void Output::flush() {
  if (buffer_.empty()) return;
  (void)writeAll(fd_, buffer_);
  buffer_.clear();
}

}  // namespace nusk
