#include "base/log/internal/abort.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/syserror.h"

namespace tavrel::base::log::internal {

platform::Error abortProcess() {
  // A C++ thread never moves between operating-system threads, so the caller stays on its own.
  if (syscall(SYS_tgkill, getpid(), gettid(), SIGABRT) != 0) {
    return platform::ErrnoError("tgkill", errno);
  }
  return platform::Error::New("log: killed current thread with SIGABRT, but still running");
}

}  // namespace tavrel::base::log::internal
