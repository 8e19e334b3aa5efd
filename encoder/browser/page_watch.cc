/*
 * A thread wakes at a steady interval and cancels the armed call once the page has been silent for
 * the limit. Await arms and disarms the watch around a call, while Alive and Hold move the last
 * sign of life; mu_ guards what they share. fired_ carries the verdict back to Await through
 * disarm.
 */
#include "encoder/browser/page_watch.h"

#include <algorithm>
#include <chrono>

#include "platform/guarded.h"
#include "platform/text/format.h"

namespace tavrel::encoder::browser {

namespace {

// How often the watch looks: often enough that a call fails within a few percent of the limit.
platform::Clock::duration tick(platform::Clock::duration limit) {
  // A limit of 100 ms gives 5 ms, and 30 s gives 500 ms, since 1.5 s is above the cap.
  return std::clamp<platform::Clock::duration>(limit / 20, std::chrono::milliseconds(5),
                                               std::chrono::milliseconds(500));
}

}  // namespace

PageWatch::PageWatch(platform::Clock::duration limit, HasWork hasWork)
    : limit_(limit),
      hasWork_(std::move(hasWork)),
      silent_(platform::Error::New(
          platform::Sprintf("the page has neither answered nor sent recorded data for %v", limit))),
      last_(platform::Clock::now()),
      thread_(platform::Guarded([this] { watch(); })) {}

PageWatch::~PageWatch() {
  // Closing stop_ ends the wait in watch at once; without it, join would never return.
  stop_.Close();
  thread_.join();
}

void PageWatch::Alive() {
  std::lock_guard lock(mu_);
  last_ = platform::Clock::now();
}

PageWatch::Hold::Hold(PageWatch& watch) : watch_(watch) {
  std::lock_guard lock(watch_.mu_);
  // A count rather than a flag, so that ending one of two Holds does not resume the watch.
  ++watch_.holds_;
}

PageWatch::Hold::~Hold() {
  std::lock_guard lock(watch_.mu_);
  --watch_.holds_;
  watch_.last_ = platform::Clock::now();
}

void PageWatch::arm(platform::Canceler cancel) {
  std::lock_guard lock(mu_);
  // Time between calls must not count: after 200 ms without a call, a limit of 100 ms still starts
  // afresh.
  last_ = platform::Clock::now();
  armed_ = std::move(cancel);
  fired_ = false;
}

bool PageWatch::disarm() {
  std::lock_guard lock(mu_);
  last_ = platform::Clock::now();
  armed_.reset();
  return fired_;
}

void PageWatch::watch() {
  while (platform::WaitAny({&stop_}, platform::Clock::now() + tick(limit_)).kind ==
         platform::WaitResult::kDeadline) {
    const bool waiting = hasWork_ && !hasWork_();  // asked without mu_: it takes locks of its own
    std::lock_guard lock(mu_);
    // Each look without work restarts the silence, so the full limit runs from about when work
    // appears.
    if (waiting) last_ = platform::Clock::now();
    if (armed_ && holds_ == 0 && platform::Clock::now() - last_ >= limit_) {
      fired_ = true;
      armed_.reset();  // cancels the call's context
    }
  }
}

}  // namespace tavrel::encoder::browser
