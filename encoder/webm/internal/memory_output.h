// For tests and benchmarks: a WebM writer's output kept in memory, seekable or not, that can be
// told to fail from a given append on.
//
// Used from one thread at a time.
#ifndef TAVREL_ENCODER_WEBM_INTERNAL_MEMORY_OUTPUT_H_
#define TAVREL_ENCODER_WEBM_INTERNAL_MEMORY_OUTPUT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "encoder/webm/writer.h"

namespace tavrel::encoder::webm::internal {

class MemoryOutput : public media::Output {
 public:
  explicit MemoryOutput(bool seekable) : seekable_(seekable) {}

  platform::Error Append(std::string_view bytes) override {
    if (appends_++ >= failFrom_) return platform::Error::New("output failed");
    bytes_.append(bytes);
    return platform::Error();
  }
  platform::Error Overwrite(uint64_t offset, std::string_view bytes) override {
    if (offset + bytes.size() > bytes_.size()) return platform::Error::New("overwrite past end");
    bytes_.replace(offset, bytes.size(), bytes);
    return platform::Error();
  }
  bool Seekable() const override { return seekable_; }

  const std::string& bytes() const { return bytes_; }
  void Clear() { bytes_.clear(); }
  // Appends fail from the n-th on (0 is the first).
  void FailFrom(uint64_t n) { failFrom_ = n; }

 private:
  bool seekable_;
  std::string bytes_;
  uint64_t appends_ = 0;
  uint64_t failFrom_ = UINT64_MAX;
};

}  // namespace tavrel::encoder::webm::internal

#endif  // TAVREL_ENCODER_WEBM_INTERNAL_MEMORY_OUTPUT_H_
