#include "shell/line_editor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// readline's headers need stdio first.
#include <readline/history.h>
#include <readline/readline.h>

#include "sys/interrupt.h"
#include "sys/io.h"

namespace nusk {
namespace {

constexpr int kHistoryLines = 1000;

enum class Wait { Input, Interrupt, Failed };

// Waits until standard input is readable or an interrupt arrived.
Wait waitForInput(std::string* error) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interruptFd(), POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, interruptFd() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "reading input: " + systemErrorText(errno);
      return Wait::Failed;
    }
    if (interruptFd() >= 0 && (fds[1].revents & POLLIN)) {
      drainInterrupts();
      return Wait::Interrupt;
    }
    return Wait::Input;
  }
}

// Lines from standard input through a buffer: for pipes and files, and for questions.
class PlainReader {
 public:
  // A line without its "\n"; none at end of input or on an interrupt (`interrupted` set).
  std::optional<std::string> line(bool* interrupted, std::string* error) {
    while (true) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return text;
      }
      if (eof_) {
        if (buffer_.empty()) return std::nullopt;
        std::string text;
        text.swap(buffer_);
        return text;
      }
      switch (waitForInput(error)) {
        case Wait::Interrupt:
          *interrupted = true;
          return std::nullopt;
        case Wait::Failed:
          return std::nullopt;
        case Wait::Input:
          break;
      }
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        *error = "reading input: " + systemErrorText(errno);
        return std::nullopt;
      }
      if (n == 0) {
        eof_ = true;
      } else {
        buffer_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  std::string buffer_;
  bool eof_ = false;
};

class PipeEditor : public LineEditor {
 public:
  void setPrompt(const std::string& prompt) override { prompt_ = prompt; }

  Read readLine() override {
    (void)writeAll(STDOUT_FILENO, prompt_);
    bool interrupted = false;
    std::string error;
    std::optional<std::string> text = reader_.line(&interrupted, &error);
    if (interrupted) {
      (void)writeAll(STDOUT_FILENO, "^C\n");
      return {Outcome::Interrupted, {}, {}};
    }
    if (!error.empty()) return {Outcome::Failed, {}, error};
    if (!text) {
      (void)writeAll(STDOUT_FILENO, "\n");
      return {Outcome::EndOfInput, {}, {}};
    }
    return {Outcome::Line, std::move(*text), {}};
  }

  std::optional<std::string> readAnswer() override {
    bool interrupted = false;
    std::string error;
    return reader_.line(&interrupted, &error);
  }

  void close() override {}

 private:
  std::string prompt_;
  PlainReader reader_;
};

// Readline gives the terminal back before it hands over the end of input: the mark goes out first.
void showEndOfInput() {
  if (RL_ISSTATE(RL_STATE_EOF)) std::fputs("^D", rl_outstream);
  rl_deprep_terminal();
}

// No completions yet: Tab offers nothing rather than file names.
char* noCompletions(const char*, int) { return nullptr; }

class TerminalEditor : public LineEditor {
 public:
  TerminalEditor() {
    rl_readline_name = "nusk";
    rl_instream = stdin;
    rl_outstream = stdout;
    rl_catch_signals = 0;  // interrupts arrive through interruptFd()
    rl_catch_sigwinch = 1;
    rl_completion_entry_function = noCompletions;
    rl_deprep_term_function = showEndOfInput;
    using_history();
    clear_history();
    stifle_history(kHistoryLines);
  }
  ~TerminalEditor() override { close(); }

  void setPrompt(const std::string& prompt) override { prompt_ = prompt; }

  Read readLine() override {
    active_ = this;
    done_ = false;
    eof_ = false;
    line_.clear();
    drainInterrupts();
    std::fflush(stdout);
    rl_callback_handler_install(prompt_.c_str(), onLine);
    installed_ = true;
    while (!done_) {
      std::string error;
      switch (waitForInput(&error)) {
        case Wait::Interrupt:
          abandonLine();
          return {Outcome::Interrupted, {}, {}};
        case Wait::Failed:
          close();
          return {Outcome::Failed, {}, error};
        case Wait::Input:
          rl_callback_read_char();
          break;
      }
    }
    if (eof_) return {Outcome::EndOfInput, {}, {}};
    return {Outcome::Line, std::move(line_), {}};
  }

  std::optional<std::string> readAnswer() override {
    bool interrupted = false;
    std::string error;
    return answers_.line(&interrupted, &error);
  }

  void close() override {
    if (!installed_) return;
    rl_callback_handler_remove();
    installed_ = false;
  }

 private:
  static void onLine(char* line) {
    TerminalEditor* self = active_;
    self->done_ = true;
    if (!line) {
      self->eof_ = true;
      // The "^D" mark went out before the terminal was given back (showEndOfInput); readline
      // ends that line itself only while bracketed paste is on.
      const char* paste = rl_variable_value("enable-bracketed-paste");
      if (!paste || std::strcmp(paste, "on") != 0) std::fputs("\n", rl_outstream);
      std::fflush(rl_outstream);
    } else {
      self->line_ = line;
      if (*line) add_history(line);
      std::free(line);
    }
    self->close();
  }

  // Ctrl-C on the line: "^C" after what was typed, then the line is dropped.
  void abandonLine() {
    rl_point = rl_end;
    rl_redisplay();
    std::fputs("^C\n", rl_outstream);
    std::fflush(rl_outstream);
    rl_replace_line("", 0);
    rl_free_line_state();
    rl_callback_sigcleanup();
    close();
  }

  static inline TerminalEditor* active_ = nullptr;
  std::string prompt_;
  std::string line_;
  bool done_ = false;
  bool eof_ = false;
  bool installed_ = false;
  PlainReader answers_;
};

}  // namespace

Result<std::unique_ptr<LineEditor>> LineEditor::create() {
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
    return std::unique_ptr<LineEditor>(new TerminalEditor());
  }
  return std::unique_ptr<LineEditor>(new PipeEditor());
}

}  // namespace nusk
