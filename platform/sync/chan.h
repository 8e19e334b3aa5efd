// Queues, signals, and waiting on several of them at once.
//
// A Queue is a bounded first-in-first-out queue with a single producer, which closes it when
// it is done; a reader of a closed queue receives the remaining items, then end-of-stream. A
// Signal carries nothing and is only ever closed. ReceiveOr, SendOr and WaitAny wait for one
// queue operation together with any number of signals (a context's Done() among them) and an
// optional deadline, and say which one fired: a kind, and for a signal the signal itself, so that
// callers ask result.Signalled(ctx.Done()) rather than compare positions in the list. When
// several are ready at once, the signals win, in the order given, over the queue operation.
//
// All methods are safe to call from any thread. The state of every queue and signal is
// guarded by one process-wide mutex, so that a waiter can watch several at once without any
// lock ordering; the critical sections are a few pointer moves long.
#ifndef TAVREL_PLATFORM_SYNC_CHAN_H_
#define TAVREL_PLATFORM_SYNC_CHAN_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavrel::platform {

using Clock = std::chrono::steady_clock;
// A point in time after which a wait gives up; nullopt waits without limit.
using Deadline = std::optional<Clock::time_point>;

class Signal;

namespace internal {

std::mutex& ChanMutex();

struct Waiter {
  std::condition_variable cv;
};

// Something that waiters can watch: it wakes them whenever its state changes.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // REQUIRES for all three: ChanMutex() held.
  void AddWaiter(Waiter* w) const { waiters_.push_back(w); }
  void RemoveWaiter(Waiter* w) const;
  void WakeAll() const;

 private:
  mutable std::vector<Waiter*> waiters_;  // guarded by ChanMutex()
};

// What ended a wait.
struct Fired {
  enum Kind { kReady, kSignal, kDeadline } kind;
  const Signal* signal = nullptr;  // the signal that closed, for kSignal
};

// Waits until one of signals is closed, ready() holds, or the deadline passes. ready is
// evaluated with ChanMutex() held (through lock) whenever target or a signal changes.
// REQUIRES: lock holds ChanMutex().
template <class Ready>
Fired WaitLocked(std::unique_lock<std::mutex>& lock, const Waitable* target,
                 std::initializer_list<const Signal*> signals, Deadline deadline, Ready ready);

}  // namespace internal

class Signal : public internal::Waitable {
 public:
  Signal() = default;

  // Closes the signal and wakes everything waiting on it. Closing again does nothing.
  void Close();
  bool IsClosed() const;
  // Waits until the signal is closed.
  void Wait() const;

 private:
  template <class Ready>
  friend internal::Fired internal::WaitLocked(std::unique_lock<std::mutex>&,
                                              const internal::Waitable*,
                                              std::initializer_list<const Signal*>, Deadline,
                                              Ready);
  bool closed_ = false;  // guarded by ChanMutex()
};

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

template <class T>
class Queue : public internal::Waitable {
 public:
  // A queue that holds at most capacity items (kUnbounded: no limit). REQUIRES: capacity > 0.
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // Appends item, waiting while the queue is full. REQUIRES: the queue is not closed.
  void Send(T item);
  // The next item, waiting while the queue is empty; nullopt once closed and drained.
  std::optional<T> Receive();
  // Ends the stream after the items still queued. Closing again does nothing.
  void Close();

  size_t capacity() const { return capacity_; }
  // The number of items queued now.
  size_t Size() const;

 private:
  template <class U>
  friend struct ReceiveResult;
  template <class U>
  friend auto ReceiveOr(Queue<U>&, std::initializer_list<const Signal*>, Deadline);
  template <class U>
  friend auto SendOr(Queue<U>&, U&, std::initializer_list<const Signal*>, Deadline);

  bool CanReceive() const { return !items_.empty() || closed_; }
  bool CanSend() const { return items_.size() < capacity_; }
  std::optional<T> TakeLocked();
  void PutLocked(T item);

  const size_t capacity_;
  std::deque<T> items_;  // guarded by ChanMutex()
  bool closed_ = false;  // guarded by ChanMutex()
};

template <class T>
struct ReceiveResult {
  enum Kind { kItem, kEnd, kSignal, kDeadline } kind;
  std::optional<T> item;           // set for kItem
  const Signal* signal = nullptr;  // the signal that closed, for kSignal

  // Whether s closing ended the wait.
  bool Signalled(const Signal& s) const { return kind == kSignal && signal == &s; }
};

// Receives the next item of queue unless a signal closes or the deadline passes first.
template <class T>
auto ReceiveOr(Queue<T>& queue, std::initializer_list<const Signal*> signals,
               Deadline deadline = std::nullopt);

struct SendResult {
  enum Kind { kSent, kSignal, kDeadline } kind;
  const Signal* signal = nullptr;  // the signal that closed, for kSignal

  // Whether s closing ended the wait.
  bool Signalled(const Signal& s) const { return kind == kSignal && signal == &s; }
};

// Sends item (moving from it only when sent) unless a signal closes or the deadline passes
// first. REQUIRES: the queue is not closed.
template <class T>
auto SendOr(Queue<T>& queue, T& item, std::initializer_list<const Signal*> signals,
            Deadline deadline = std::nullopt);

// What ended a wait for signals or for something that becomes ready (see EventStream::Ready):
// that thing, one of the signals, or the deadline.
struct WaitResult {
  enum Kind { kReady, kSignal, kDeadline } kind;
  const Signal* signal = nullptr;  // the signal that closed, for kSignal

  // Whether s closing ended the wait.
  bool Signalled(const Signal& s) const { return kind == kSignal && signal == &s; }
};

// Waits until one of signals is closed (kSignal) or until the deadline passes (kDeadline).
WaitResult WaitAny(std::initializer_list<const Signal*> signals, Deadline deadline = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Implementation.

template <class Ready>
internal::Fired internal::WaitLocked(std::unique_lock<std::mutex>& lock, const Waitable* target,
                                     std::initializer_list<const Signal*> signals,
                                     Deadline deadline, Ready ready) {
  auto check = [&]() -> std::optional<Fired> {
    for (const Signal* s : signals) {
      if (s->closed_) return Fired{Fired::kSignal, s};
    }
    if (target != nullptr && ready()) return Fired{Fired::kReady};
    return std::nullopt;
  };
  if (auto fired = check()) return *fired;
  Waiter waiter;
  if (target != nullptr) target->AddWaiter(&waiter);
  for (const Signal* s : signals) s->AddWaiter(&waiter);
  std::optional<Fired> fired;
  while (!(fired = check())) {
    if (!deadline) {
      waiter.cv.wait(lock);
    } else if (waiter.cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
      fired = check();
      if (!fired) fired = Fired{Fired::kDeadline};
      break;
    }
  }
  if (target != nullptr) target->RemoveWaiter(&waiter);
  for (const Signal* s : signals) s->RemoveWaiter(&waiter);
  return *fired;
}

template <class T>
void Queue<T>::Send(T item) {
  std::unique_lock lock(internal::ChanMutex());
  internal::WaitLocked(lock, this, {}, std::nullopt, [this] { return CanSend(); });
  PutLocked(std::move(item));
}

template <class T>
std::optional<T> Queue<T>::Receive() {
  std::unique_lock lock(internal::ChanMutex());
  internal::WaitLocked(lock, this, {}, std::nullopt, [this] { return CanReceive(); });
  return TakeLocked();
}

template <class T>
void Queue<T>::Close() {
  std::lock_guard lock(internal::ChanMutex());
  closed_ = true;
  WakeAll();
}

template <class T>
size_t Queue<T>::Size() const {
  std::lock_guard lock(internal::ChanMutex());
  return items_.size();
}

template <class T>
std::optional<T> Queue<T>::TakeLocked() {
  if (items_.empty()) return std::nullopt;
  std::optional<T> item(std::move(items_.front()));
  items_.pop_front();
  WakeAll();
  return item;
}

template <class T>
void Queue<T>::PutLocked(T item) {
  items_.push_back(std::move(item));
  WakeAll();
}

template <class T>
auto ReceiveOr(Queue<T>& queue, std::initializer_list<const Signal*> signals, Deadline deadline) {
  using R = ReceiveResult<T>;
  std::unique_lock lock(internal::ChanMutex());
  internal::Fired fired =
      internal::WaitLocked(lock, &queue, signals, deadline, [&] { return queue.CanReceive(); });
  switch (fired.kind) {
    case internal::Fired::kSignal:
      return R{R::kSignal, std::nullopt, fired.signal};
    case internal::Fired::kDeadline:
      return R{R::kDeadline, std::nullopt};
    case internal::Fired::kReady:
      break;
  }
  std::optional<T> item = queue.TakeLocked();
  return item ? R{R::kItem, std::move(item)} : R{R::kEnd, std::nullopt};
}

template <class T>
auto SendOr(Queue<T>& queue, T& item, std::initializer_list<const Signal*> signals,
            Deadline deadline) {
  std::unique_lock lock(internal::ChanMutex());
  internal::Fired fired =
      internal::WaitLocked(lock, &queue, signals, deadline, [&] { return queue.CanSend(); });
  switch (fired.kind) {
    case internal::Fired::kSignal:
      return SendResult{SendResult::kSignal, fired.signal};
    case internal::Fired::kDeadline:
      return SendResult{SendResult::kDeadline};
    case internal::Fired::kReady:
      break;
  }
  queue.PutLocked(std::move(item));
  return SendResult{SendResult::kSent};
}

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_SYNC_CHAN_H_
