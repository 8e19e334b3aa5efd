/*
 * Holds the untemplated half of the waiting machinery: the process-wide mutex, the waiter lists,
 * and signals, whose closing wakes the registered waiters so that they check their conditions
 * again.
 */
#include "platform/sync/chan.h"

#include <algorithm>

namespace tavrel::platform {

std::mutex& internal::ChanMutex() {
  static std::mutex mu;
  return mu;
}

void internal::Waitable::RemoveWaiter(Waiter* w) const {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void internal::Waitable::WakeAll() const {
  // Each Waiter belongs to one waiting thread, so notify_one reaches it.
  for (Waiter* w : waiters_) w->cv.notify_one();
}

void Signal::Close() {
  std::lock_guard lock(internal::ChanMutex());
  if (closed_) return;
  closed_ = true;
  WakeAll();
}

bool Signal::IsClosed() const {
  std::lock_guard lock(internal::ChanMutex());
  return closed_;
}

void Signal::Wait() const { WaitAny({this}); }

WaitResult WaitAny(std::initializer_list<const Signal*> signals, Deadline deadline) {
  std::unique_lock lock(internal::ChanMutex());
  internal::Fired fired =
      internal::WaitLocked(lock, nullptr, signals, deadline, [] { return false; });
  if (fired.kind == internal::Fired::kSignal) return {WaitResult::kSignal, fired.signal};
  return {WaitResult::kDeadline};
}

}  // namespace tavrel::platform
