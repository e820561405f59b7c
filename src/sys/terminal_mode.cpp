#include "sys/terminal_mode.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "sys/streams.h"

namespace nusk {

int terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

QuietInput::QuietInput() {
  if (!standardStreams().inputIsTty || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOCTL);
  changed_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
}

QuietInput::~QuietInput() {
  if (changed_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

}  // namespace nusk
