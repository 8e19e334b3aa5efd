// Runs a clean-up step when the enclosing scope ends, on every return path.
//
// A Defer belongs to one thread; it runs its step exactly once, in its destructor.
#ifndef TAVREL_PLATFORM_DEFER_H_
#define TAVREL_PLATFORM_DEFER_H_

#include <utility>

namespace tavrel::platform {

template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F step) : step_(std::move(step)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { step_(); }

 private:
  F step_;
};

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_DEFER_H_
