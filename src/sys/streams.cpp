#include "sys/streams.h"

#include <unistd.h>

#include "sys/io.h"

namespace nusk {

const StandardStreams& standardStreams() {
  static const StandardStreams streams{
      .inputIsTty = ::isatty(STDIN_FILENO) == 1,
      .outputIsTty = ::isatty(STDOUT_FILENO) == 1,
      .outputIsCharDevice = isCharDevice(STDOUT_FILENO),
      .errorIsCharDevice = isCharDevice(STDERR_FILENO),
  };
  return streams;
}

bool isTerminalOutput(int fd) {
  if (fd == STDOUT_FILENO) return standardStreams().outputIsCharDevice;
  if (fd == STDERR_FILENO) return standardStreams().errorIsCharDevice;
  return isCharDevice(fd);
}

}  // namespace nusk
