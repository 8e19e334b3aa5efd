// A file hook for tests that records the checks the platform makes and answers them.
//
// The first RecordingFileHook of a test program installs one hook at the platform's set-once file
// hook point; while no RecordingFileHook exists, that hook allows everything. At most one
// RecordingFileHook exists at a time. Checks may come from any thread.
#ifndef TAVREL_TESTS_SUPPORT_FILE_HOOK_H_
#define TAVREL_TESTS_SUPPORT_FILE_HOOK_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/hooks.h"

namespace tavrel::testsupport {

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

class RecordingFileHook {
 public:
  // Records every check from now on and answers it with answer (no error: allowed).
  explicit RecordingFileHook(platform::Error answer = {}) {
    static const bool installed = platform::SetFileHook(&check);
    EXPECT_TRUE(installed) << "another file hook is installed";
    std::lock_guard lock(state().mu);
    state().active = this;
    answer_ = std::move(answer);
  }
  RecordingFileHook(const RecordingFileHook&) = delete;
  RecordingFileHook& operator=(const RecordingFileHook&) = delete;
  ~RecordingFileHook() {
    std::lock_guard lock(state().mu);
    state().active = nullptr;
  }

  // The checks recorded so far, oldest first.
  std::vector<FileCheck> checks() const {
    std::lock_guard lock(state().mu);
    return checks_;
  }

 private:
  struct State {
    std::mutex mu;
    RecordingFileHook* active = nullptr;  // guarded by mu
  };
  static State& state() {
    static State s;
    return s;
  }

  static platform::Error check(int access, std::string_view path, int64_t operation,
                               std::span<const std::string> args) {
    std::lock_guard lock(state().mu);
    RecordingFileHook* self = state().active;
    if (self == nullptr) return platform::Error();
    self->checks_.push_back(
        {access, std::string(path), operation, std::vector<std::string>(args.begin(), args.end())});
    return self->answer_;
  }

  platform::Error answer_;         // guarded by state().mu
  std::vector<FileCheck> checks_;  // guarded by state().mu
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_FILE_HOOK_H_
