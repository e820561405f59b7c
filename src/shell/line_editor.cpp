#include "shell/line_editor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// readline's headers need stdio first.
#include <readline/history.h>
#include <readline/readline.h>

#include "base/utf8.h"
#include "sys/interrupt.h"
#include "sys/io.h"
#include "sys/streams.h"
#include "term/style.h"

namespace nusk {
namespace {

enum class Wait { Input, Interrupt, Resumed, Failed };

std::string readingInputFailed(int errnum) { return "reading input: " + systemErrorText(errnum); }

// Waits until standard input is readable, an interrupt arrived, or (when `resumes`) the process
// was continued after a stop.
Wait waitForInput(std::string* error, bool resumes = false) {
  pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {interruptFd(), POLLIN, 0}, {resumes ? resumeFd() : -1, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, interruptFd() >= 0 ? 3 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = readingInputFailed(errno);
      return Wait::Failed;
    }
    if (interruptFd() >= 0 && (fds[1].revents & POLLIN)) {
      drainInterrupts();
      return Wait::Interrupt;
    }
    if (fds[2].fd >= 0 && (fds[2].revents & POLLIN)) {
      drainResumes();
      return Wait::Resumed;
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
        case Wait::Interrupt: *interrupted = true; return std::nullopt;
        case Wait::Failed: return std::nullopt;
        case Wait::Input:
        case Wait::Resumed: break;
      }
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        *error = readingInputFailed(errno);
        return std::nullopt;
      }
      if (n == 0) {
        eof_ = true;
      } else {
        buffer_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  // Whether the end of input was reached; it is forgotten, so that reading starts again. On a
  // terminal, Ctrl-D on an empty line only ends that one read.
  bool takeEndOfInput() {
    const bool was = eof_;
    eof_ = false;
    return was;
  }

 private:
  std::string buffer_;
  bool eof_ = false;
};

// Standard input is read ahead into this buffer, so it outlives every line editor: lines already
// read must still be there after the console was handed to another program.
PlainReader& standardInput() {
  static PlainReader reader;
  return reader;
}

class PipeEditor : public LineEditor {
 public:
  void setPrompt(const std::string& prompt) override { prompt_ = prompt; }

  Read readLine() override {
    runShownTask();  // no one waits on a pipe's prompt: before it, so that it comes after the work
    (void)writeAll(STDOUT_FILENO, prompt_);
    bool interrupted = false;
    std::string error;
    std::optional<std::string> text = standardInput().line(&interrupted, &error);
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
    return standardInput().line(&interrupted, &error);
  }

  bool putOnLine(std::string) override { return false; }

  void close() override {}

 private:
  std::string prompt_;
};

// Readline gives the terminal back before it hands over the end of input: the mark goes out first.
void showEndOfInput() {
  if (RL_ISSTATE(RL_STATE_EOF)) std::fputs("^D", rl_outstream);
  rl_deprep_terminal();
}

LineEditor::Completer* activeCompleter = nullptr;

char* duplicate(const std::string& s) {
  char* copy = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

// Readline replaces its own word (from `start` to the cursor) with each match, so a match is that
// word followed by the candidate, whatever word boundaries the completer used.
char** completeForReadline(const char*, int start, int end) {
  rl_attempted_completion_over = 1;   // never fall back to readline's file names
  rl_completion_suppress_append = 1;  // candidates carry their own trailing space or "/"
  if (!activeCompleter || !*activeCompleter) return nullptr;
  const std::string_view line(rl_line_buffer, static_cast<std::size_t>(rl_end));
  Completion found = (*activeCompleter)(line, static_cast<std::size_t>(rl_point));
  if (found.candidates.empty()) return nullptr;
  std::string word(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  // Candidates that quote a name take the place of its typed part, which lies within the word.
  if (found.replaced > word.size()) return nullptr;
  word.resize(word.size() - found.replaced);
  std::vector<std::string> matches;
  for (const std::string& candidate : found.candidates) {
    // Readline shows a match as it is: nothing with a control character or invalid UTF-8 gets
    // that far (the completer leaves such names out; this holds for any completer).
    if (isControlFreeUtf8(candidate)) matches.push_back(word + candidate);
  }
  if (matches.empty()) return nullptr;
  std::string common = matches[0];
  for (const std::string& m : matches) {
    std::size_t n = 0;
    while (n < common.size() && n < m.size() && common[n] == m[n]) ++n;
    common.resize(n);
  }
  auto** list = static_cast<char**>(std::malloc((matches.size() + 2) * sizeof(char*)));
  std::size_t i = 0;
  if (matches.size() > 1) list[i++] = duplicate(common);
  for (const std::string& m : matches) list[i++] = duplicate(m);
  list[i] = nullptr;
  return list;
}

// Makes the entries `history` has read (oldest first) readline's history, which must be empty: the
// list is built here and handed over whole, because add_history would format a time stamp for
// each entry (most of the cost of a start-up with a long history). The entries have no time
// stamp, which readline allows.
void takeHistory(HistoryFile& history) {
  std::vector<HIST_ENTRY*> entries;
  history.takeEntries([&entries](std::string_view line) {
    auto* entry = static_cast<HIST_ENTRY*>(std::calloc(1, sizeof(HIST_ENTRY)));
    char* text = static_cast<char*>(std::malloc(line.size() + 1));
    if (entry == nullptr || text == nullptr) {
      std::free(entry);
      std::free(text);
      return;
    }
    std::memcpy(text, line.data(), line.size());
    text[line.size()] = '\0';
    entry->line = text;
    entries.push_back(entry);
  });
  const std::size_t slots = entries.size() + 64;  // room to grow before readline enlarges the list
  auto** list = static_cast<HIST_ENTRY**>(std::calloc(slots, sizeof(HIST_ENTRY*)));
  if (list == nullptr || entries.empty()) {
    for (HIST_ENTRY* entry : entries) free_history_entry(entry);
    std::free(list);
    return;
  }
  std::copy(entries.begin(), entries.end(), list);
  HISTORY_STATE* state = history_get_history_state();
  std::free(state->entries);  // emptied by clear_history, which keeps the list itself
  state->entries = list;
  state->offset = static_cast<int>(entries.size());
  state->length = static_cast<int>(entries.size());
  state->size = static_cast<int>(slots);
  history_set_history_state(state);
  std::free(state);
}

// Alt-Enter (ESC CR): a line break in the line, which Enter then sends whole. A named function,
// so that ~/.inputrc can bind it to other keys; the default key is bound before readline reads
// ~/.inputrc (on its first initialisation), so that a binding of that key there wins.
int insertLineBreak(int count, int) { return rl_insert(count, '\n'); }

void addLineBreakKey() {
  static bool added = false;
  if (added) return;
  added = true;
  rl_initialize_funmap();  // readline's own names first, as when it adds them itself
  rl_add_defun("insert-line-break", insertLineBreak, -1);
  rl_bind_keyseq_in_map("\x1b\r", insertLineBreak, emacs_standard_keymap);
}

class TerminalEditor : public LineEditor {
 public:
  TerminalEditor(Completer completer, HistoryFile* history) : completer_(std::move(completer)), history_(history) {
    rl_readline_name = "nusk";
    rl_instream = stdin;
    rl_outstream = stdout;
    rl_catch_signals = 0;  // interrupts arrive through interruptFd()
    rl_catch_sigwinch = 1;
    rl_attempted_completion_function = completeForReadline;
    rl_basic_word_break_characters = const_cast<char*>(" ");
    rl_completer_word_break_characters = const_cast<char*>(" ");
    rl_sort_completion_matches = 0;
    rl_deprep_term_function = showEndOfInput;
    addLineBreakKey();
    using_history();
    clear_history();
    stifle_history(static_cast<int>(kHistoryEntries));
    // The file is opened now, so that the caller can tell the user at once when it cannot be; it
    // is read and the list made once the prompt shows (see readLine). A file that cannot be
    // opened leaves the history empty.
    historyPending_ = history_ && history_->isOn() && history_->open().ok();
  }
  ~TerminalEditor() override {
    close();
    if (activeCompleter == &completer_) activeCompleter = nullptr;
  }

  void setPrompt(const std::string& prompt) override { prompt_ = prompt; }

  bool putOnLine(std::string text) override {
    putBack_ = std::move(text);
    return true;
  }

  Read readLine() override {
    active_ = this;
    activeCompleter = &completer_;
    done_ = false;
    eof_ = false;
    line_.clear();
    drainInterrupts();
    drainResumes();
    std::fflush(stdout);
    rl_callback_handler_install(prompt_.c_str(), onLine);
    installed_ = true;
    if (historyPending_) {
      // After the prompt is out, before any key is read: a long history does not delay the prompt.
      historyPending_ = false;
      std::fflush(stdout);
      if (history_->readEntries()) {
        takeHistory(*history_);
      } else {
        // Rare (the file opened, but reading it failed): the note goes above the prompt.
        (void)writeAll(STDOUT_FILENO, "\r\x1b[K" + dim("[line history not kept: " + history_->failure() + "]") + "\n");
        rl_on_new_line();
        rl_redisplay();
      }
    }
    runShownTask();
    if (!putBack_.empty()) {
      rl_insert_text(putBack_.c_str());
      putBack_.clear();
      rl_redisplay();
      std::fflush(rl_outstream);
    }
    while (!done_) {
      std::string error;
      switch (waitForInput(&error, true)) {
        case Wait::Interrupt: abandonLine(); return {Outcome::Interrupted, {}, {}};
        case Wait::Resumed: redrawAfterStop(); break;
        case Wait::Failed: close(); return {Outcome::Failed, {}, error};
        case Wait::Input: rl_callback_read_char(); break;
      }
    }
    if (eof_) return {Outcome::EndOfInput, {}, {}};
    if (history_ && !line_.empty()) {
      if (Status kept = history_->add(line_); !kept) {
        (void)writeAll(STDOUT_FILENO, dim("[line history not kept: " + kept.error().message + "]") + "\n");
      }
    }
    return {Outcome::Line, std::move(line_), {}};
  }

  std::optional<std::string> readAnswer() override {
    bool interrupted = false;
    std::string error;
    std::optional<std::string> answer = standardInput().line(&interrupted, &error);
    // The terminal echoed "^C" itself; the next output starts on a line of its own.
    if (interrupted) (void)writeAll(STDOUT_FILENO, "\n");
    // Ctrl-D answers no and ends the line; the next question and prompt read as usual.
    if (standardInput().takeEndOfInput()) {
      (void)writeAll(STDOUT_FILENO, "\n");
      return std::nullopt;
    }
    return answer;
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

  // Back from Ctrl-Z and `fg`: the shell may have changed the terminal's settings and written over
  // the line. The editor takes the terminal again and draws the prompt and the typed text anew,
  // the cursor where it was.
  void redrawAfterStop() {
    const std::string typed(rl_line_buffer, static_cast<std::size_t>(rl_end));
    const int point = rl_point;
    rl_callback_handler_remove();
    rl_callback_handler_install(prompt_.c_str(), onLine);
    rl_insert_text(typed.c_str());
    rl_point = point;
    rl_redisplay();
    std::fflush(rl_outstream);
  }

  // Ctrl-C on the line: "^C" after what was typed, then the line is dropped. Readline does not
  // know that the cursor went to a new line, so it must not draw again until the next prompt
  // starts afresh: dropping the line state would redraw the old line, and a terminal that cannot
  // move the cursor gets the prompt written out once more.
  void abandonLine() {
    rl_point = rl_end;
    rl_redisplay();
    std::fputs("^C\n", rl_outstream);
    std::fflush(rl_outstream);
    rl_voidfunc_t* redisplay = rl_redisplay_function;
    rl_redisplay_function = [] {};
    rl_replace_line("", 0);
    rl_free_line_state();
    rl_callback_sigcleanup();
    close();
    rl_redisplay_function = redisplay;
  }

  static inline TerminalEditor* active_ = nullptr;
  Completer completer_;
  HistoryFile* history_;
  bool historyPending_ = false;  // entries read from the file, not yet readline's history
  std::string prompt_;
  std::string putBack_;  // put on the next line read
  std::string line_;
  bool done_ = false;
  bool eof_ = false;
  bool installed_ = false;
};

}  // namespace

Result<std::unique_ptr<LineEditor>> LineEditor::create(Completer completer, HistoryFile* history) {
  if (standardStreams().inputIsTty && standardStreams().outputIsTty) {
    return std::unique_ptr<LineEditor>(new TerminalEditor(std::move(completer), history));
  }
  return std::unique_ptr<LineEditor>(new PipeEditor());
}

}  // namespace nusk
