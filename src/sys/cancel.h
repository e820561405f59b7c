// A cancellation flag shared between the flow that runs a request and the one that may cancel it.
// Whoever waits on something slow registers a waker, which cancel() calls so the wait ends at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace nusk {

class CancelToken {
 public:
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  void cancel() {
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (waker_) waker_();
  }

  // Installs (or, with an empty function, removes) the action that interrupts the current wait.
  void setWaker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::function<void()> waker_;
};

// Waits `duration` unless `token` is cancelled first (or already is); true when the whole wait
// passed. Takes the token's waker for the time of the wait.
inline bool waitUnlessCancelled(CancelToken& token, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
  token.setWaker([&] {
    std::lock_guard lock(mutex);
    cancelled = true;
    woken.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    if (!token.isCancelled()) woken.wait_for(lock, duration, [&] { return cancelled; });
  }
  token.setWaker(nullptr);
  return !token.isCancelled();
}

}  // namespace nusk
