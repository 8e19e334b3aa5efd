#include "platform/syserror.h"

#include <string.h>

#include <string>

namespace tavrel::platform {

Error ErrnoError(std::string_view what, int err) {
  char buf[128];
  // The GNU strerror_r returns the text, which may or may not be in buf; unlike strerror it is
  // safe to call from several threads.
  const char* description = strerror_r(err, buf, sizeof buf);
  return Error::New(std::string(what).append(": ").append(description));
}

}  // namespace tavrel::platform
