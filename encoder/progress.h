// The progress line that OVK_PROGRESS=1 shows on standard error: frames read, frames recorded,
// frames recorded per second, bytes written and the time since the start. On a terminal it is
// redrawn in place a few times a second; elsewhere it is written as a plain line once a second.
// The first counts are drawn at once, the last when the line ends, followed by a newline.
//
// A ProgressLine draws from a task of its own, and from its constructor and destructor; its
// sample function must be safe to call from any of them. Construction and destruction happen on one thread.
#ifndef TAVREL_ENCODER_PROGRESS_H_
#define TAVREL_ENCODER_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/console.h"

namespace tavrel::encoder {

struct ProgressCounts {
  int64_t framesRead = 0;
  int64_t framesRecorded = 0;
  uint64_t bytesWritten = 0;
};

// One status line, e.g. "frames read 300, recorded 298, 29.8 fps, 1.25 MB, 10.0 s".
std::string FormatProgress(const ProgressCounts& counts, std::chrono::nanoseconds elapsed);

inline constexpr char kProgressVariable[] = "OVK_PROGRESS";

// Whether the variable's value (nullptr when unset) asks for the progress line: only "1" does.
bool ProgressWanted(const char* value);

class ProgressLine {
 public:
  using Sample = std::function<ProgressCounts()>;

  // Draws sample() on console: every 250 ms on a terminal, every second elsewhere.
  ProgressLine(platform::os::Console& console, Sample sample);
  // Draws every interval.
  ProgressLine(platform::os::Console& console, Sample sample, std::chrono::milliseconds interval);
  // Draws the last counts and ends the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void draw();
  void run(std::stop_token stop);

  platform::os::Console& console_;
  const Sample sample_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;  // for the ticker's timed wait only
  std::condition_variable_any wake_;
  std::jthread ticker_;  // declared last: stopped before the rest goes
};

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_PROGRESS_H_
