#include "sys/terminal_mode.h"

#include <unistd.h>

namespace nusk {

QuietInput::QuietInput() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOCTL);
  changed_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
}

QuietInput::~QuietInput() {
  if (changed_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

}  // namespace nusk
