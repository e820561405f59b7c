#include "term/spinner.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "sys/io.h"
#include "sys/terminal_mode.h"
#include "term/output.h"
#include "term/style.h"

namespace nusk {
namespace {

constexpr std::string_view kFrames[] = {"|", "/", "-", "\\"};
constexpr auto kFrameInterval = std::chrono::milliseconds(100);

}  // namespace

std::string spinnerFrame(std::size_t tick, bool dim) {
  std::string frame = tick == 0 ? "" : "\b";
  if (dim) frame += kDimOn;
  frame += kFrames[tick % 4];
  if (dim) frame += kDimOff;
  return frame;
}

std::unique_ptr<Spinner> Spinner::start(int fd) {
  std::unique_ptr<Spinner> spinner(new Spinner(fd));
  spinner->thread_ = std::thread([s = spinner.get()] { s->run(); });
  return spinner;
}

Spinner::~Spinner() { Stop(); }

void Spinner::run() {
  std::size_t tick = 0;
  (void)writeAll(fd_, spinnerFrame(tick, false));
  auto nextTick = std::chrono::steady_clock::now() + kFrameInterval;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_until(lock, nextTick, [this] { return stopping_; })) {
    (void)writeAll(fd_, spinnerFrame(++tick, false));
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

std::unique_ptr<StallIndicator> StallIndicator::start(int fd) {
  std::unique_ptr<StallIndicator> indicator(new StallIndicator(fd));
  indicator->thread_ = std::thread([s = indicator.get()] { s->run(); });
  return indicator;
}

StallIndicator::~StallIndicator() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StallIndicator::textComing() {
  std::lock_guard lock(mutex_);
  const bool wasShown = shown_;
  eraseLocked();
  quietSince_ = std::chrono::steady_clock::now();
  // Only a thread turning frames waits for the text: one waiting out the quiet measures it again
  // from the latest text when its wait ends, so it is let sleep on.
  if (wasShown) wake_.notify_all();
}

void StallIndicator::setColumn(std::optional<std::size_t> column) {
  std::lock_guard lock(mutex_);
  column_ = column;
}

void StallIndicator::eraseLocked() {
  if (!shown_) return;
  (void)writeAll(fd_, "\b \b");
  shown_ = false;
}

void StallIndicator::run() {
  std::unique_lock lock(mutex_);
  std::size_t index = 0;
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    if (!shown_ && now < quietSince_ + kStallDelay) {
      // Woken early by text or the end; the quiet is measured again from the latest text.
      wake_.wait_until(lock, quietSince_ + kStallDelay);
      continue;
    }
    if (!shown_) {
      // The width is asked each time, as the terminal may have been resized.
      const int width = terminalColumns(fd_);
      if (column_ && width > 0 && *column_ + 1 < static_cast<std::size_t>(width)) {
        index = 0;
        (void)writeAll(fd_, spinnerFrame(index, isStylingOn()));
        shown_ = true;
      }
    } else {
      (void)writeAll(fd_, spinnerFrame(++index, isStylingOn()));
    }
    const auto quietFrom = quietSince_;
    wake_.wait_until(lock, now + kFrameInterval, [&] { return stopping_ || quietSince_ != quietFrom; });
  }
  eraseLocked();
}

void QuietReplyWatch::flush() {
  if (textCame_) {
    textCame_ = false;
    if (stall_) {
      stall_->textComing();
    } else if (out_.isTerminal()) {
      stall_ = StallIndicator::start(STDOUT_FILENO);
    }
  }
  out_.flush();
  if (stall_) stall_->setColumn(out_.column());
}

}  // namespace nusk
