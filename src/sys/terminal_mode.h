// Terminal settings held for the length of a scope, and the terminal's size.
#pragma once

#include <memory>

namespace nusk {

// The number of columns of the terminal on `fd`; 0 when it is not a terminal or does not say.
int terminalColumns(int fd);

// The size of the terminal window on `fd`: its columns, and its width in pixels where the terminal
// reports one. Both 0 when `fd` is not a terminal; `pixelWidth` 0 when the terminal does not say.
struct WindowSize {
  int columns = 0;
  int pixelWidth = 0;
};
WindowSize terminalWindowSize(int fd);

// While alive, a terminal on standard input does not echo what is typed, "^C" included, so that
// keys pressed during a request cannot garble the reply; the settings come back afterwards.
class QuietInput {
 public:
  QuietInput();
  ~QuietInput();
  QuietInput(const QuietInput&) = delete;
  QuietInput& operator=(const QuietInput&) = delete;

 private:
  // The settings to give back, held only once they were changed; their termios stays inside the
  // source file.
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace nusk
