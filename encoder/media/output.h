// Where a container writer's bytes go: appended front to back, and, on an output that can be
// positioned (a regular file), overwritten where the writer reserved room, so that it can complete
// the file at the end.
//
// An Output is used from one thread at a time.
#ifndef TAVREL_ENCODER_MEDIA_OUTPUT_H_
#define TAVREL_ENCODER_MEDIA_OUTPUT_H_

#include <cstdint>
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
};

}  // namespace tavrel::encoder::media

#endif  // TAVREL_ENCODER_MEDIA_OUTPUT_H_
