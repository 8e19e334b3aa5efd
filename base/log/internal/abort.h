// Ending the process with SIGABRT sent to the calling thread, so that the system's handling of
// the signal (a crash report, a core file where enabled) starts from the thread that asked.
//
// Safe to call from any thread.
#ifndef TAVREL_BASE_LOG_INTERNAL_ABORT_H_
#define TAVREL_BASE_LOG_INTERNAL_ABORT_H_

#include "platform/error.h"

namespace tavrel::base::log::internal {

// Sends SIGABRT to the calling thread of this process; normally never returns. Returns the
// sending's error, or "log: killed current thread with SIGABRT, but still running" when the
// thread survives it (the signal blocked, ignored or handled).
platform::Error abortProcess();

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_ABORT_H_
