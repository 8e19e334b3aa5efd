// A container writer's output on a file descriptor: seekable when the descriptor is a regular file
// that can be positioned and is not open for appending, so that the writer can complete the
// file at the end, and readable when such a file is also open for reading; a pipe or terminal
// takes the bytes once, front to back.
//
// An FdOutput is used from one thread at a time (BytesWritten from any); it does not own or
// close the descriptor.
#ifndef TAVREL_ENCODER_MEDIA_FD_OUTPUT_H_
#define TAVREL_ENCODER_MEDIA_FD_OUTPUT_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "encoder/media/output.h"

namespace tavrel::encoder::media {

class FdOutput : public Output {
 public:
  // Output to fd from its current position.
  explicit FdOutput(int fd);

  platform::Error Append(std::string_view bytes) override;
  platform::Error Overwrite(uint64_t offset, std::string_view bytes) override;
  bool Seekable() const override { return start_.has_value(); }
  platform::Error ReadAt(uint64_t offset, std::span<char> buffer) override;
  bool Readable() const override { return readable_; }

  // The bytes appended so far; may be read from any thread.
  uint64_t BytesWritten() const { return written_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  std::optional<uint64_t> start_;  // the file position of the first byte; none when unseekable
  bool readable_ = false;
  // A count for display: needs no ordering with the bytes themselves.
  std::atomic<uint64_t> written_ = 0;
};

}  // namespace tavrel::encoder::media

#endif  // TAVREL_ENCODER_MEDIA_FD_OUTPUT_H_
