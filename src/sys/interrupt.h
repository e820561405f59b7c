// The console interrupt (Ctrl-C) while the interactive mode runs: the signal handler only writes
// a byte to a pipe, and whoever waits reads it from there (the line editor, a request's watcher).
// Resuming after a stop is told the same way through a pipe of its own.
#pragma once

#include <thread>

#include "sys/cancel.h"
#include "sys/unique_fd.h"

namespace nusk {

// Installs the handler for the rest of the process. Returns false when the pipe cannot be made.
bool catchInterrupts();

// Readable when an interrupt arrived since the last drain; -1 before catchInterrupts().
int interruptFd();

// Forgets interrupts that are pending.
void drainInterrupts();

// Readable when the process was continued after a stop (Ctrl-Z, then `fg`) since the last drain;
// -1 before catchInterrupts(), which also installs this.
int resumeFd();
void drainResumes();

// While alive, an interrupt cancels `token`; a second one has no further effect.
class InterruptWatch {
 public:
  explicit InterruptWatch(CancelToken& token);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::thread thread_;
};

}  // namespace nusk
