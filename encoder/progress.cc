/*
 * Draws a status line from sampled counts at a fixed interval until the object is destroyed. The
 * constructor starts a thread that waits and draws in turns, and draws once itself; the destructor
 * stops that thread, draws the final counts and ends the line.
 */
#include "encoder/progress.h"

#include <cstdio>
#include <cstring>

#include "platform/guarded.h"

namespace tavrel::encoder {

std::string FormatProgress(const ProgressCounts& counts, std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // No time elapsed gives a rate of 0 instead of a division by zero. Otherwise 298 frames in 10 s
  // give 29.8.
  const double fps = seconds > 0 ? static_cast<double>(counts.framesRecorded) / seconds : 0;
  char line[160];
  std::snprintf(line, sizeof line, "frames read %lld, recorded %lld, %.1f fps, %.2f MB, %.1f s",
                static_cast<long long>(counts.framesRead),
                static_cast<long long>(counts.framesRecorded), fps,
                static_cast<double>(counts.bytesWritten) / 1e6, seconds);
  return line;
}

bool ProgressWanted(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

ProgressLine::ProgressLine(platform::os::Console& console, Sample sample)
    : ProgressLine(console, std::move(sample),
                   std::chrono::milliseconds(console.terminal() ? 250 : 1000)) {}

// The thread starts in the initializer list, so the members it uses must be declared, and thus
// set, before ticker_.
ProgressLine::ProgressLine(platform::os::Console& console, Sample sample,
                           std::chrono::milliseconds interval)
    : console_(console),
      sample_(std::move(sample)),
      interval_(interval),
      start_(std::chrono::steady_clock::now()),
      ticker_(platform::Guarded([this](std::stop_token stop) { run(stop); })) {
  draw();  // the line shows at once, not only after the first interval
}

ProgressLine::~ProgressLine() {
  ticker_.request_stop();
  // Joining first keeps a late tick from drawing after EndStatus.
  ticker_.join();
  draw();
  console_.EndStatus();
}

void ProgressLine::draw() {
  console_.SetStatus(FormatProgress(sample_(), std::chrono::steady_clock::now() - start_));
}

void ProgressLine::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Nothing but the stop request ends the wait early.
    wake_.wait_for(lock, stop, interval_, [] { return false; });
    // Leaves without drawing, as the destructor draws the last line.
    if (stop.stop_requested()) return;
    draw();
  }
}

}  // namespace tavrel::encoder
