// The one-character activity indicator shown while a request waits for its first text.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace nusk {

class Spinner {
 public:
  // Starts the animation on `fd` at once ("|", then "\b/", "\b-", "\b\\", "\b|"... every 100 ms).
  static std::unique_ptr<Spinner> start(int fd);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Ends the animation and returns once its frame is erased ("\b \b"). Later calls do nothing.
  void Stop();

 private:
  explicit Spinner(int fd) : fd_(fd) {}
  void run();

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nusk
