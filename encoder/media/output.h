// Where a container writer's bytes go: appended front to back, and, on an output that can be
// positioned (a regular file), overwritten where the writer reserved room, so that it can complete
// the file at the end; on a file that is also open for reading, read back, so that the writer can
// move what it wrote.
//
// An Output is used from one thread at a time.
#ifndef TAVREL_ENCODER_MEDIA_OUTPUT_H_
#define TAVREL_ENCODER_MEDIA_OUTPUT_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace tavrel::encoder::media {

class Output {
 public:
  virtual ~Output() = default;
  // Appends bytes at the end.
  virtual platform::Error Append(std::string_view bytes) = 0;
  // Replaces bytes already written, from offset (counted from the first byte appended).
  // Called only when Seekable().
  virtual platform::Error Overwrite(uint64_t offset, std::string_view bytes) = 0;
  // Whether written bytes can be overwritten.
  virtual bool Seekable() const = 0;
  // Fills buffer with bytes already written, from offset. Called only when Readable().
  virtual platform::Error ReadAt(uint64_t /*offset*/, std::span<char> /*buffer*/) {
    return platform::Error::New("the output cannot be read back");
  }
  // Whether written bytes can be read back; only a seekable output can be readable.
  virtual bool Readable() const { return false; }
};

}  // namespace tavrel::encoder::media

#endif  // TAVREL_ENCODER_MEDIA_OUTPUT_H_
