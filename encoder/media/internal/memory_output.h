// For tests and benchmarks: a container writer's output kept in memory, seekable or not (and
// readable when seekable, if asked), that can be told to fail from a given append on.
//
// Used from one thread at a time.
#ifndef TAVREL_ENCODER_MEDIA_INTERNAL_MEMORY_OUTPUT_H_
#define TAVREL_ENCODER_MEDIA_INTERNAL_MEMORY_OUTPUT_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "encoder/media/output.h"

namespace tavrel::encoder::media::internal {

class MemoryOutput : public Output {
 public:
  explicit MemoryOutput(bool seekable, bool readable = false)
      : seekable_(seekable), readable_(seekable && readable) {}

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
  platform::Error ReadAt(uint64_t offset, std::span<char> buffer) override {
    if (offset + buffer.size() > bytes_.size()) return platform::Error::New("read past end");
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return platform::Error();
  }
  bool Readable() const override { return readable_; }

  const std::string& bytes() const { return bytes_; }
  void Clear() { bytes_.clear(); }
  // Appends fail from the n-th on (0 is the first).
  void FailFrom(uint64_t n) { failFrom_ = n; }

 private:
  bool seekable_;
  bool readable_;
  std::string bytes_;
  uint64_t appends_ = 0;
  uint64_t failFrom_ = UINT64_MAX;
};

}  // namespace tavrel::encoder::media::internal

#endif  // TAVREL_ENCODER_MEDIA_INTERNAL_MEMORY_OUTPUT_H_
