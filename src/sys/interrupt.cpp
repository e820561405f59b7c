#include "sys/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace nusk {
namespace {

int pipeFds[2] = {-1, -1};
int resumeFds[2] = {-1, -1};

void onInterrupt(int) {
  const int saved = errno;
  const char byte = 'i';
  // Non-blocking: when the pipe is full an interrupt is already pending.
  (void)!::write(pipeFds[1], &byte, 1);
  errno = saved;
}

void onResume(int) {
  const int saved = errno;
  const char byte = 'c';
  (void)!::write(resumeFds[1], &byte, 1);
  errno = saved;
}

void drain(int fd) {
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

bool catchInterrupts() {
  if (pipeFds[0] >= 0) return true;
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (::pipe2(resumeFds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) return false;
  action.sa_handler = onResume;
  return ::sigaction(SIGCONT, &action, nullptr) == 0;
}

int interruptFd() { return pipeFds[0]; }

void drainInterrupts() { drain(pipeFds[0]); }

int resumeFd() { return resumeFds[0]; }

void drainResumes() { drain(resumeFds[0]); }

InterruptWatch::InterruptWatch(CancelToken& token) {
  int stop[2];
  if (interruptFd() < 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
  stopRead_ = UniqueFd(stop[0]);
  stopWrite_ = UniqueFd(stop[1]);
  drainInterrupts();
  thread_ = std::thread([this, &token] {
    pollfd fds[2] = {{interruptFd(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP))) return;
      if (fds[0].revents & POLLIN) {
        drainInterrupts();
        token.cancel();
        return;
      }
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (stopWrite_.isOpen()) {
    const char byte = 's';
    (void)!::write(stopWrite_.get(), &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace nusk
