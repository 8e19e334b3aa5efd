// Hooks for tests that record the checks the platform makes at its hook points and answer them.
//
// The first RecordingDialHook (or RecordingFileHook) of a test program installs one hook with its
// installer: the platform's set-once hook point unless the test names another (a slot of
// base/securityhook); later recorders use that hook. While no recorder of that kind exists, the
// hook allows everything. At most one recorder of a kind exists at a time. Checks may come from
// any thread.
#ifndef TAVREL_TESTS_SUPPORT_RECORDING_HOOK_H_
#define TAVREL_TESTS_SUPPORT_RECORDING_HOOK_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/os/hooks.h"

namespace tavrel::testsupport {

// Records the checks of one kind, Check, while it lives, and answers each with its answer.
template <class Check>
class RecordingHook {
 public:
  RecordingHook(const RecordingHook&) = delete;
  RecordingHook& operator=(const RecordingHook&) = delete;
  ~RecordingHook() {
    std::lock_guard lock(state().mu);
    state().active = nullptr;
  }

  // The checks recorded so far, oldest first.
  std::vector<Check> checks() const {
    std::lock_guard lock(state().mu);
    return checks_;
  }

 protected:
  // installed: whether the hook point took the recording hook.
  RecordingHook(bool installed, platform::Error answer) {
    EXPECT_TRUE(installed) << "another hook is installed";
    std::lock_guard lock(state().mu);
    state().active = this;
    answer_ = std::move(answer);
  }

  // Records check with the live recorder and gives its answer; allows everything without one.
  static platform::Error record(Check check) {
    std::lock_guard lock(state().mu);
    RecordingHook* self = state().active;
    if (self == nullptr) return platform::Error();
    self->checks_.push_back(std::move(check));
    return self->answer_;
  }

 private:
  struct State {
    std::mutex mu;
    RecordingHook* active = nullptr;  // guarded by mu
  };
  static State& state() {
    static State s;
    return s;
  }

  platform::Error answer_;     // guarded by state().mu
  std::vector<Check> checks_;  // guarded by state().mu
};

// One question put to the dial hook.
struct DialCheck {
  std::string network;
  std::string address;

  bool operator==(const DialCheck&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const DialCheck& c) {
    return os << "{" << c.network << " " << c.address << "}";
  }
};

class RecordingDialHook : public RecordingHook<DialCheck> {
 public:
  // Puts the recording hook in place; true when it took it.
  using Installer = bool (*)(platform::os::DialHook);

  explicit RecordingDialHook(platform::Error answer = {},
                             Installer install = &platform::os::SetDialHook)
      : RecordingHook(installed(install), std::move(answer)) {}

 private:
  static bool installed(Installer install) {
    static const bool installed = install(&check);
    return installed;
  }
  static platform::Error check(std::string_view network, std::string_view address) {
    return record({std::string(network), std::string(address)});
  }
};

// One question put to the file hook.
struct FileCheck {
  int access;
  std::string path;
  int64_t operation;
  std::vector<std::string> args;

  bool operator==(const FileCheck&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const FileCheck& c) {
    os << "{access " << c.access << ", " << c.path << ", op " << c.operation << ", args";
    for (const std::string& a : c.args) os << " " << a;
    return os << "}";
  }
};

class RecordingFileHook : public RecordingHook<FileCheck> {
 public:
  // Puts the recording hook in place; true when it took it.
  using Installer = bool (*)(platform::os::FileHook);

  explicit RecordingFileHook(platform::Error answer = {},
                             Installer install = &platform::os::SetFileHook)
      : RecordingHook(installed(install), std::move(answer)) {}

 private:
  static bool installed(Installer install) {
    static const bool installed = install(&check);
    return installed;
  }
  static platform::Error check(int access, std::string_view path, int64_t operation,
                               std::span<const std::string> args) {
    return record({access, std::string(path), operation, {args.begin(), args.end()}});
  }
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_RECORDING_HOOK_H_
