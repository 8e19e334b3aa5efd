// A dial hook for tests that records the checks the platform makes and answers them.
//
// The first RecordingDialHook of a test program installs one hook at the platform's set-once dial
// hook point; while no RecordingDialHook exists, that hook allows everything. At most one
// RecordingDialHook exists at a time. Checks may come from any thread.
#ifndef TAVREL_TESTS_SUPPORT_DIAL_HOOK_H_
#define TAVREL_TESTS_SUPPORT_DIAL_HOOK_H_

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/hooks.h"

namespace tavrel::testsupport {

// One question put to the dial hook.
struct DialCheck {
  std::string network;
  std::string address;

  bool operator==(const DialCheck&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const DialCheck& c) {
    return os << "{" << c.network << " " << c.address << "}";
  }
};

class RecordingDialHook {
 public:
  // Records every check from now on and answers it with answer (no error: allowed).
  explicit RecordingDialHook(platform::Error answer = {}) {
    static const bool installed = platform::SetDialHook(&check);
    EXPECT_TRUE(installed) << "another dial hook is installed";
    std::lock_guard lock(state().mu);
    state().active = this;
    answer_ = std::move(answer);
  }
  RecordingDialHook(const RecordingDialHook&) = delete;
  RecordingDialHook& operator=(const RecordingDialHook&) = delete;
  ~RecordingDialHook() {
    std::lock_guard lock(state().mu);
    state().active = nullptr;
  }

  // The checks recorded so far, oldest first.
  std::vector<DialCheck> checks() const {
    std::lock_guard lock(state().mu);
    return checks_;
  }

 private:
  struct State {
    std::mutex mu;
    RecordingDialHook* active = nullptr;  // guarded by mu
  };
  static State& state() {
    static State s;
    return s;
  }

  static platform::Error check(std::string_view network, std::string_view address) {
    std::lock_guard lock(state().mu);
    RecordingDialHook* self = state().active;
    if (self == nullptr) return platform::Error();
    self->checks_.push_back({std::string(network), std::string(address)});
    return self->answer_;
  }

  platform::Error answer_;         // guarded by state().mu
  std::vector<DialCheck> checks_;  // guarded by state().mu
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_DIAL_HOOK_H_
