// Errors from failed system calls.
//
// Pure functions, safe to call from any thread.
#ifndef TAVREL_PLATFORM_SYSERROR_H_
#define TAVREL_PLATFORM_SYSERROR_H_

#include <string_view>

#include "platform/error.h"

namespace tavrel::platform {

// The error "<what>: <description of err>", e.g. "open /x: No such file or directory", for the
// errno value err.
Error ErrnoError(std::string_view what, int err);

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_SYSERROR_H_
