#include "term/spinner.h"

#include <chrono>
#include <string_view>

#include "sys/io.h"

namespace nusk {
namespace {

constexpr std::string_view kFrames[] = {"|", "/", "-", "\\"};
constexpr auto kFrameInterval = std::chrono::milliseconds(100);

}  // namespace

std::unique_ptr<Spinner> Spinner::start(int fd) {
  std::unique_ptr<Spinner> spinner(new Spinner(fd));
  spinner->thread_ = std::thread([s = spinner.get()] { s->run(); });
  return spinner;
}

Spinner::~Spinner() { Stop(); }

void Spinner::run() {
  (void)writeAll(fd_, kFrames[0]);
  std::size_t index = 0;
  auto nextTick = std::chrono::steady_clock::now() + kFrameInterval;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_until(lock, nextTick, [this] { return stopping_; })) {
    index = (index + 1) % 4;
    std::string frame = "\b";
    frame += kFrames[index];
    (void)writeAll(fd_, frame);
    nextTick += kFrameInterval;
  }
  (void)writeAll(fd_, "\b \b");
}

void Spinner::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace nusk
