// Work contexts: cancellation with an optional deadline.
//
// A Context is a cheap handle to shared cancellation state. Its Done() signal closes when the
// context is cancelled, when its deadline passes, or when its parent is done; Err() then says
// why ("context canceled" or "context deadline exceeded"). Children inherit their parent's
// cancellation and the earlier of the two deadlines. All methods are safe to call from any
// thread.
#ifndef TAVREL_PLATFORM_SYNC_CONTEXT_H_
#define TAVREL_PLATFORM_SYNC_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/error.h"
#include "platform/sync/chan.h"

namespace tavrel::platform {

namespace internal {
struct ContextState;
}

// The error of a cancelled context, and of one whose deadline has passed.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

struct CancelableContext;

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  const Signal& Done() const;
  // Empty while the context is live; ErrCanceled() or ErrDeadlineExceeded() once it is done.
  Error Err() const;
  Deadline deadline() const;

 private:
  friend CancelableContext WithCancel(const Context&);
  friend CancelableContext WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::ContextState> state_;
};

// Cancels its context when called or destroyed, whichever comes first. Move-only.
class Canceler {
 public:
  Canceler() = default;
  explicit Canceler(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  Canceler(Canceler&&) = default;
  Canceler& operator=(Canceler&& other);
  ~Canceler();

  void operator()() const;

 private:
  std::shared_ptr<internal::ContextState> state_;
};

struct CancelableContext {
  Context ctx;
  Canceler cancel;
};

// A child of parent that ends when cancel is called or parent is done.
CancelableContext WithCancel(const Context& parent);
// A child of parent that also ends at deadline.
CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);
// A child of parent that also ends after timeout.
CancelableContext WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_SYNC_CONTEXT_H_
