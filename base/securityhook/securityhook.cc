/*
 * Keeps the two slots that the inline checks read and installs those checks at the platform's hook
 * points, once per process. The checks load their slot on each call, so a hook that a test stores
 * after Start still takes effect.
 */
#include "base/securityhook/securityhook.h"

#include "base/internal/panic.h"
#include "base/securityhook/internal/testing.h"
#include "platform/os/hooks.h"

namespace tavrel::base::securityhook {

namespace internal {
std::atomic<DialHook> dial_slot{nullptr};
std::atomic<FileCheckHook> file_slot{nullptr};
}  // namespace internal

void Start() {
  static bool started = false;  // start-up is single-threaded
  if (started) return;
  started = true;
  // False means that a hook, even this same one, already holds the point.
  if (!platform::os::SetDialHook(&CheckNetConnection)) {
    base::internal::Panic("SetDialHook called more than once");
  }
  if (!platform::os::SetFileHook(&CheckFileOperation)) {
    base::internal::Panic("SetFileHook called more than once");
  }
}

namespace internal {

bool SetDialHookForTest(DialHook hook) {
  internal::dial_slot.store(hook, std::memory_order_release);
  return true;
}

bool SetFileCheckHookForTest(FileCheckHook hook) {
  internal::file_slot.store(hook, std::memory_order_release);
  return true;
}

}  // namespace internal

}  // namespace tavrel::base::securityhook
