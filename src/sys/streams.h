// What the standard streams are, decided once (at the first question, which start-up asks) and
// asked everywhere after, so that the whole program agrees on it.
//
// Two tests, on purpose:
// - Output counts as a terminal when it is a character device: a terminal, but also /dev/null,
//   gets the terminal's treatment (wrapped replies, inert control characters, styling).
// - The line editor, the quiet input during a reply and the choice to read a prompt's standard
//   input need a real terminal (termios), so they ask isatty.
#pragma once

namespace nusk {

struct StandardStreams {
  bool inputIsTty = false;          // standard input is a terminal (isatty)
  bool outputIsTty = false;         // standard output is a terminal (isatty)
  bool outputIsCharDevice = false;  // standard output is a character device (isTerminalOutput)
  bool errorIsCharDevice = false;   // standard error is a character device (isTerminalOutput)
};

const StandardStreams& standardStreams();

// Whether output written to `fd` is treated as for a terminal: the decision above for standard
// output and standard error, a look at the descriptor (a character device) for any other.
bool isTerminalOutput(int fd);

}  // namespace nusk
