// PNG frames decoded to I420 (DecodeI420) on a few threads at once, handed back in the order in
// which they were given.
//
// Decode starts decoding a frame as soon as a thread is free and the decodes under way leave room
// for it; Next waits for the oldest frame not yet taken. At most threads frames are decoded at
// once, and together they take at most the budget of memory (a larger image decodes alone, with
// nothing else under way): a decode is counted at its image's pixels as RGBA and its frame's
// I420 planes, read from the image's header. A DecodePool holds only the frames given and not yet
// taken, so the caller bounds its memory by how many it gives ahead. Decode and
// Next are called from one thread at a time; the destructor waits for the decodes under way and
// drops the frames not taken.
#ifndef TAVREL_ENCODER_FRAMES_DECODE_POOL_H_
#define TAVREL_ENCODER_FRAMES_DECODE_POOL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encoder/frames/i420.h"
#include "platform/error.h"

namespace tavrel::encoder::frames {

// The memory that the decodes under way may take together.
inline constexpr uint64_t kDecodeBudgetBytes = uint64_t{256} << 20;

class DecodePool {
 public:
  // REQUIRES: threads above 0.
  explicit DecodePool(int threads, uint64_t budgetBytes = kDecodeBudgetBytes);
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // Decodes png at width x height (0 x 0: at its own size) with conversion, as DecodeI420 does.
  void Decode(std::string png, uint32_t width = 0, uint32_t height = 0,
              const Conversion& conversion = {});
  // The frames given and not yet taken.
  size_t Pending() const { return order_.size(); }
  // The oldest frame given and not yet taken, once decoded, or DecodeI420's error.
  // REQUIRES: Pending() above 0.
  platform::Result<I420Frame> Next();

 private:
  struct Job {
    std::string png;
    uint32_t width = 0;
    uint32_t height = 0;
    Conversion conversion;
    uint64_t cost = 0;                                  // the memory its decode takes
    std::optional<platform::Result<I420Frame>> result;  // guarded by mu_
  };

  void work();
  // Whether the next job not yet started may start now.
  bool nextFits() const;

  const uint64_t budget_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> order_;  // given, not yet taken; Decode's and Next's thread's
  std::deque<std::shared_ptr<Job>> queue_;  // not yet started; guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  uint64_t decoding_ = 0;                   // guarded by mu_: the cost of the decodes under way
  std::vector<std::jthread> threads_;
};

}  // namespace tavrel::encoder::frames

#endif  // TAVREL_ENCODER_FRAMES_DECODE_POOL_H_
