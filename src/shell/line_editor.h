// The line editor of the interactive mode: GNU readline on a terminal, plain line reading when
// standard input is a pipe or a file. The only place that knows readline.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/completion.h"
#include "shell/history_file.h"

namespace nusk {

class LineEditor {
 public:
  enum class Outcome { Line, Interrupted, EndOfInput, Failed };
  struct Read {
    Outcome outcome;
    std::string line;   // for Line
    std::string error;  // for Failed
  };

  using Completer = std::function<Completion(std::string_view line, std::size_t cursor)>;

  // A new editor that asks `completer` on Tab. On a terminal its in-memory history (at most
  // kHistoryEntries lines) starts with the entries of `history` when that file is on, and each line
  // read is added to both; otherwise it starts empty. `history` may be null and must outlive the
  // editor; pipes never touch it. Interrupts are taken from interruptFd() (catchInterrupts() must
  // have been called).
  static Result<std::unique_ptr<LineEditor>> create(Completer completer, HistoryFile* history);
  virtual ~LineEditor() = default;

  virtual void setPrompt(const std::string& prompt) = 0;
  // Shows the prompt and waits for a line; Ctrl-C gives Interrupted ("^C" shown), end of input
  // EndOfInput.
  virtual Read readLine() = 0;
  // One line of standard input read without editing, for a question; none at end of input.
  virtual std::optional<std::string> readAnswer() = 0;
  // The next readLine starts with `text` on the line, the cursor after it, ready to edit. False
  // (nothing put back) on a pipe.
  virtual bool putOnLine(std::string text) = 0;
  // Gives the console back: terminal settings restored, nothing more read.
  virtual void close() = 0;

  // Runs `task` once, right after the next prompt is shown and before any key is read (after the
  // history is read): work that need not delay the first prompt on a terminal. On a pipe it runs
  // just before the prompt is written.
  void whenShown(std::function<void()> task) { shownTask_ = std::move(task); }

 protected:
  void runShownTask() {
    if (!shownTask_) return;
    std::function<void()> task = std::move(shownTask_);
    shownTask_ = nullptr;
    task();
  }

 private:
  std::function<void()> shownTask_;
};

}  // namespace nusk
