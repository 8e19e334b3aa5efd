/*
 * Keeps cancellation as a tree of shared states: handles own a state, while a parent knows its
 * children only weakly. NewChild links a new state under its parent, and Cancel carries the first
 * error from a state down to its descendants. One timer thread calls the same Cancel when a
 * deadline passes. Each state has its own mutex, and no code here holds two of these mutexes at
 * once.
 */
#include "platform/sync/context.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/guarded.h"

namespace tavrel::platform {

struct internal::ContextState {
  Signal done;
  // Written by NewChild before the state is shared, so it is read without mu.
  Deadline deadline;
  std::mutex mu;
  Error err;                                          // guarded by mu; set once
  std::vector<std::weak_ptr<ContextState>> children;  // guarded by mu
};

namespace {

using internal::ContextState;

// The first error wins; later calls return early. The error is stored before done closes, so
// whoever wakes on done finds Err() set. Children are cancelled after the lock is released.
void Cancel(const std::shared_ptr<ContextState>& state, const Error& err) {
  std::vector<std::weak_ptr<ContextState>> children;
  {
    std::lock_guard lock(state->mu);
    if (state->err) return;
    state->err = err;
    children.swap(state->children);
  }
  state->done.Close();
  for (const auto& weak : children) {
    if (auto child = weak.lock()) Cancel(child, err);
  }
}

// Cancels contexts whose deadlines pass. One thread for the whole process, started on first
// use; it holds only weak references, so a context that is gone costs nothing but its entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives as long as the process
    return *timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    // A new earliest entry, say at 5 s when the first was at 60 s, must wake Run, which sleeps
    // until the later time.
    bool earliest = pending_.empty() || when < pending_.begin()->first;
    pending_.emplace(when, std::move(state));
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread(Guarded([this] { Run(); })).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      pending_.erase(first);
      // Add must not wait while a whole subtree is cancelled. The loop looks up the first entry
      // afresh afterwards.
      lock.unlock();
      if (auto state = weak.lock()) Cancel(state, ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> pending_;  // guarded by mu_
};

}  // namespace

const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

Context Context::Background() {
  static const Context background(std::make_shared<ContextState>());
  return background;
}

const Signal& Context::Done() const { return state_->done; }

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Deadline Context::deadline() const { return state_->deadline; }

Canceler& Canceler::operator=(Canceler&& other) {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

Canceler::~Canceler() { (*this)(); }

void Canceler::operator()() const {
  if (state_) Cancel(state_, ErrCanceled());
}

namespace {

// A live child of parent's state, or one already cancelled when parent is done.
std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent,
                                       Deadline deadline) {
  auto child = std::make_shared<ContextState>();
  Deadline inherited = parent->deadline;
  // With the parent at 10 s and 30 s asked for, the child gets 10 s; an absent deadline never
  // beats a present one.
  child->deadline = inherited && (!deadline || *inherited < *deadline) ? inherited : deadline;
  Error parent_err;
  {
    // Checking err and adding the child under one lock leaves no gap: a concurrent Cancel either
    // finds the child in the list or has already set err.
    std::lock_guard lock(parent->mu);
    parent_err = parent->err;
    if (!parent_err) {
      auto& children = parent->children;
      // Expired entries are swept only when push_back would have to grow the vector, which keeps a
      // long-lived parent from collecting them without limit.
      if (children.size() == children.capacity()) {
        std::erase_if(children, [](const auto& weak) { return weak.expired(); });
      }
      children.push_back(child);
    }
  }
  if (parent_err) {
    Cancel(child, parent_err);
  } else if (deadline && child->deadline == deadline) {
    // Only a child whose own deadline is in force needs an entry; one with an earlier inherited
    // deadline ends through its parent.
    DeadlineTimer::Get().Add(*deadline, child);
  }
  return child;
}

}  // namespace

CancelableContext WithCancel(const Context& parent) {
  auto state = NewChild(parent.state_, std::nullopt);
  return CancelableContext{Context(state), Canceler(state)};
}

CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = NewChild(parent.state_, deadline);
  return CancelableContext{Context(state), Canceler(state)};
}

CancelableContext WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace tavrel::platform
