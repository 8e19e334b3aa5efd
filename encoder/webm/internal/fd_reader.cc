/*
 * Feeds libwebm's parser from a descriptor through one buffer. Read drains the buffer first, then
 * refills it or, for large requests, reads straight into the caller's memory. Skip drops buffered
 * bytes first, then seeks or reads on. The descriptor can therefore be ahead of what the parser
 * has consumed, which is why filePosition_ and position_ are counted apart.
 */
#include "encoder/webm/internal/fd_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/syserror.h"

namespace tavrel::encoder::webm::internal {

using ::webm::Status;

namespace {

// Reads at least this large skip the buffer: a frame's payload is read once, into its place.
constexpr size_t kDirectRead = size_t{64} << 10;

}  // namespace

FdReader::FdReader(int fd, size_t bufferSize) : fd_(fd), buffer_(bufferSize) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  // Counted from the starting offset, as filePosition_ is: a file of 1000 bytes opened at 200
  // gives 800.
  if (at >= 0 && st.st_size >= at) size_ = static_cast<uint64_t>(st.st_size - at);
}

size_t FdReader::readSome(uint8_t* to, size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd_, to, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = platform::ErrnoError("read", errno);
      return 0;
    }
    filePosition_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

bool FdReader::fill() {
  begin_ = 0;
  end_ = readSome(buffer_.data(), buffer_.size());
  return end_ > 0;
}

Status FdReader::Read(size_t count, uint8_t* buffer, uint64_t* read) {
  size_t done = 0;
  while (done < count && !error_) {
    if (begin_ == end_) {
      // The buffer is empty here, so a direct read keeps the bytes in order. With a 4096-byte
      // buffer the threshold is 4096, with a 1 MiB buffer 65536.
      if (count - done >= std::min(buffer_.size(), kDirectRead)) {  // straight to its place
        const size_t n = readSome(buffer + done, count - done);
        if (n == 0) break;
        done += n;
        continue;
      }
      if (!fill()) break;
    }
    const size_t n = std::min(count - done, end_ - begin_);
    std::memcpy(buffer + done, buffer_.data() + begin_, n);
    begin_ += n;
    done += n;
  }
  *read = done;
  position_ += done;
  return status(done, count);
}

Status FdReader::Skip(uint64_t count, uint64_t* skipped) {
  uint64_t done = std::min<uint64_t>(count, end_ - begin_);
  begin_ += done;
  if (size_) {
    // lseek goes past the end without failing, so the step is capped at the known size. The inner
    // min keeps the subtraction from wrapping if the file grew and was read beyond size_.
    const uint64_t n = std::min(count - done, *size_ - std::min(*size_, filePosition_));
    if (n > 0 && ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
      error_ = platform::ErrnoError("seek", errno);
    } else {
      filePosition_ += n;
      done += n;
    }
  }
  while (done < count && !error_ && fill()) {
    const uint64_t n = std::min<uint64_t>(count - done, end_ - begin_);
    begin_ += n;
    done += n;
  }
  *skipped = done;
  position_ += done;
  return status(done, count);
}

// A failed fill leaves the buffer empty just as the end does, so error_ tells the two apart.
bool FdReader::AtEnd() { return begin_ == end_ && !fill() && !error_; }

Status FdReader::status(uint64_t done, uint64_t wanted) const {
  // An error wins over bytes already delivered. A request for 0 bytes counts as completed, even at
  // the end.
  if (error_) return Status(kReadFailed);
  if (done == wanted) return Status(Status::kOkCompleted);
  return Status(done > 0 ? Status::kOkPartial : Status::kEndOfFile);
}

}  // namespace tavrel::encoder::webm::internal
