// Recorders of the hook checks that live in the slots of base/securityhook, behind the checks
// that its start-up installs at the platform's hook points; see recording_hook.h. A test that
// uses them links base_securityhook and runs its Start first.
#ifndef TAVREL_TESTS_SUPPORT_SECURITY_RECORDERS_H_
#define TAVREL_TESTS_SUPPORT_SECURITY_RECORDERS_H_

#include <utility>

#include "base/securityhook/internal/testing.h"
#include "tests/support/recording_hook.h"

namespace tavrel::testsupport {

class SecurityDialRecorder : public RecordingDialHook {
 public:
  explicit SecurityDialRecorder(platform::Error answer = {})
      : RecordingDialHook(std::move(answer), &base::securityhook::internal::SetDialHookForTest) {}
};

class SecurityFileRecorder : public RecordingFileHook {
 public:
  explicit SecurityFileRecorder(platform::Error answer = {})
      : RecordingFileHook(std::move(answer),
                          &base::securityhook::internal::SetFileCheckHookForTest) {}
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_SECURITY_RECORDERS_H_
