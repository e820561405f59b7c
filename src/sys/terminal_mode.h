// Terminal settings held for the length of a scope.
#pragma once

#include <termios.h>

namespace nusk {

// While alive, a terminal on standard input does not echo what is typed, "^C" included, so that
// keys pressed during a request cannot garble the reply; the settings come back afterwards.
class QuietInput {
 public:
  QuietInput();
  ~QuietInput();
  QuietInput(const QuietInput&) = delete;
  QuietInput& operator=(const QuietInput&) = delete;

 private:
  bool changed_ = false;
  termios saved_{};
};

}  // namespace nusk
