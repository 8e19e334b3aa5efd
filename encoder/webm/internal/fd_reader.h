// For the stages that read a whole WebM file: libwebm's reader over a file descriptor, read front
// to back in large pieces. Skipping moves a regular file's position instead of reading, never past
// the file's end; on anything else the skipped bytes are read and dropped. A failed read stops
// the parser with kReadFailed and keeps the system's error for the caller.
//
// An FdReader is used from one thread at a time; it does not own the descriptor.
#ifndef TAVREL_ENCODER_WEBM_INTERNAL_FD_READER_H_
#define TAVREL_ENCODER_WEBM_INTERNAL_FD_READER_H_

#include <webm/reader.h>
#include <webm/status.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/error.h"

namespace tavrel::encoder::webm::internal {

// The status of a read that failed; Error() says why.
inline constexpr int32_t kReadFailed = 2;

class FdReader : public ::webm::Reader {
 public:
  // Reads fd from its current position, bufferSize bytes at a time; reads of 64 KiB or more
  // (or of more than bufferSize) go straight to the caller's buffer.
  FdReader(int fd, size_t bufferSize);

  ::webm::Status Read(size_t count, uint8_t* buffer, uint64_t* read) override;
  ::webm::Status Skip(uint64_t count, uint64_t* skipped) override;
  uint64_t Position() const override { return position_; }

  // Whether every byte of the descriptor has been read or skipped. Reads ahead when the buffer
  // is empty; a failed read counts as not at the end.
  bool AtEnd();
  // Why the last read failed.
  const platform::Error& Error() const { return error_; }

 private:
  // Refills the buffer; false at the end of the file or on failure.
  bool fill();
  // Reads into to at most count bytes; 0 at the end of the file and on failure.
  size_t readSome(uint8_t* to, size_t count);
  ::webm::Status status(uint64_t done, uint64_t wanted) const;

  int fd_;
  std::optional<uint64_t> size_;  // for a regular file: its size, which bounds a skip
  uint64_t position_ = 0;         // from where reading started
  uint64_t filePosition_ = 0;     // where the descriptor is, counted the same way
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // the unread bytes of the buffer: [begin_, end_)
  size_t end_ = 0;
  platform::Error error_;
};

}  // namespace tavrel::encoder::webm::internal

#endif  // TAVREL_ENCODER_WEBM_INTERNAL_FD_READER_H_
