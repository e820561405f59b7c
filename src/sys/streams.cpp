#include "sys/streams.h"

#include <unistd.h>

#include "sys/io.h"

namespace nusk {

const StandardStreams& standardStreams() {
  static const StandardStreams streams{
      .inputIsTty = ::isatty(STDIN_FILENO) == 1,
      .outputIsTty = ::isatty(STDOUT_FILENO) == 1,
      .outputIsTerminal = isCharDevice(STDOUT_FILENO),
      .errorIsTerminal = isCharDevice(STDERR_FILENO),
  };
  return streams;
}

bool isTerminalOutput(int fd) {
  if (fd == STDOUT_FILENO) return standardStreams().outputIsTerminal;
  if (fd == STDERR_FILENO) return standardStreams().errorIsTerminal;
  return isCharDevice(fd);
}

}  // namespace nusk
