#include "sys/terminal_mode.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "sys/streams.h"

namespace nusk {

int terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

WindowSize terminalWindowSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return WindowSize{size.ws_col, size.ws_xpixel};
}

struct QuietInput::Saved {
  termios settings{};
};

QuietInput::QuietInput() {
  termios saved{};
  if (!standardStreams().inputIsTty || ::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOCTL);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) saved_ = std::make_unique<Saved>(Saved{saved});
}

QuietInput::~QuietInput() {
  if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->settings);
}

}  // namespace nusk
