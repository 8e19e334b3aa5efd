#include "platform/os/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel::platform::os {

void OpenClosedStandardDescriptors() {
  constexpr int kModes[] = {O_RDONLY, O_RDONLY, O_WRONLY};
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, so fd itself, as the lower ones are open by now.
    const int opened = open("/dev/null", kModes[fd]);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace tavrel::platform::os
