/*
 * Sends a container's bytes to a descriptor and, where the descriptor allows it, patches or
 * rereads them by offset. The constructor probes the descriptor once, and the start position found
 * then is the base of every later offset. Append moves the file position, while Overwrite and
 * ReadAt use positioned calls that leave it at the end of the output.
 */
#include "encoder/media/fd_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/console.h"
#include "platform/syserror.h"

namespace tavrel::encoder::media {
namespace {

struct Placement {
  std::optional<uint64_t> start;  // the current position, when fd is a file written in place
  bool readable = false;          // whether it is also open for reading
};

Placement placement(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const int flags = ::fcntl(fd, F_GETFL);
  // With O_APPEND, Linux adds pwrite's bytes at the end whatever the offset, so such a file counts
  // as not seekable.
  if (flags < 0 || (flags & O_APPEND) != 0) return {};
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return {};
  return {static_cast<uint64_t>(position), (flags & O_ACCMODE) == O_RDWR};
}

}  // namespace

FdOutput::FdOutput(int fd) : fd_(fd) {
  const Placement p = placement(fd);
  start_ = p.start;
  readable_ = p.readable;
}

platform::Error FdOutput::Append(std::string_view bytes) {
  if (platform::Error err = platform::os::WriteAll(fd_, bytes)) return err;
  written_.fetch_add(bytes.size(), std::memory_order_relaxed);
  return platform::Error();
}

platform::Error FdOutput::Overwrite(uint64_t offset, std::string_view bytes) {
  // Needs a Seekable output, as start_ must hold a value. With a start of 3, offset 1 is file byte
  // 4.
  uint64_t at = *start_ + offset;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::ErrnoError("write", errno);
    // A call may write only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return platform::Error();
}

platform::Error FdOutput::ReadAt(uint64_t offset, std::span<char> buffer) {
  uint64_t at = *start_ + offset;
  while (!buffer.empty()) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::ErrnoError("read", errno);
    // A read of 0 bytes is the end of the file; without this exit the loop would never finish.
    if (n == 0) return platform::Error::New("read: the file ends early");
    buffer = buffer.subspan(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return platform::Error();
}

}  // namespace tavrel::encoder::media
