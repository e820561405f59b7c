// The one-character activity indicator shown while a request waits for its first text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nusk {

// The spinner's frame number `tick` as written to the terminal: "|" at tick 0, then "\b" and the
// next of "/", "-", "\\", "|" in turn; with `dim`, the character is
// between "\x1b[2m" and "\x1b[0m". The spinner and the stall indicator both draw these.
std::string spinnerFrame(std::size_t tick, bool dim);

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

// The sign that a reply has gone quiet: once no text has come for kStallDelay, the spinner's
// frames turn in one cell at the cursor, dim unless NO_COLOR ("\x1b[2m|\x1b[0m", then
// "\b\x1b[2m/\x1b[0m"... every 100 ms), until the next text, before which they are erased with
// "\b \b". Drawn only while the cursor's column is known and the cell after it is still on the
// line: the column plus one is less than the terminal's width, asked each time; never a cursor
// movement up or a redraw. Written straight to `fd`, so that it reaches neither the buffered
// reply nor anything recorded.
inline constexpr std::chrono::seconds kStallDelay{10};

class StallIndicator {
 public:
  // Starts watching; `fd` must be the terminal the reply is written to.
  static std::unique_ptr<StallIndicator> start(int fd);
  ~StallIndicator();
  StallIndicator(const StallIndicator&) = delete;
  StallIndicator& operator=(const StallIndicator&) = delete;

  // Text is about to be written: the frame, if shown, is erased first, and the quiet starts anew.
  void textComing();
  // Where the cursor stands now that the reply's text has gone out (Output::column).
  void setColumn(std::optional<std::size_t> column);

 private:
  explicit StallIndicator(int fd) : fd_(fd) {}
  void run();
  void eraseLocked();

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool shown_ = false;
  std::optional<std::size_t> column_;
  std::chrono::steady_clock::time_point quietSince_ = std::chrono::steady_clock::now();
  std::thread thread_;
};

class Output;

// The stall indicator of one reply written to `out` on standard output: started at the reply's
// first text, and only when `out` is a terminal. The text of a reply reaches the terminal only
// when `out` is flushed, so the indicator hears of it once per flush, not once per piece: a frame
// shown is still erased before the text that follows it, and a streamed reply pays no lock, clock
// read or wake-up of the watching thread for each of its events.
class QuietReplyWatch {
 public:
  explicit QuietReplyWatch(Output& out) : out_(out) {}
  // Before each piece of the reply's text: noted for the next flush.
  void textComing() { textCame_ = true; }
  // Flushes `out` (what the reader of a batch of pieces does after it): a frame shown is erased
  // first when text came since the last flush, and the quiet starts anew; then the cursor's place
  // is noted.
  void flush();
  // Erases a frame shown and stops watching; before anything else is written.
  void stop() { stall_.reset(); }

 private:
  Output& out_;
  bool textCame_ = false;
  std::unique_ptr<StallIndicator> stall_;
};

}  // namespace nusk
