#include "encoder/frames/decode_pool.h"

#include <utility>

#include "encoder/frames/png_frames.h"
#include "encoder/frames/png_image.h"
#include "platform/guarded.h"

namespace tavrel::encoder::frames {

using platform::Result;

namespace {

// The memory that decoding png to a frame of width x height (0 x 0: its own size) takes: its
// pixels as RGBA and the frame's planes (an alpha plane counted whether or not it has one). Nothing for an image whose header does not parse or
// that is too large to decode: it fails at once.
uint64_t decodeCost(std::string_view png, uint32_t width, uint32_t height) {
  Result<PNGDimensions> size = getPNGDimensions(png);
  if (!size.ok()) return 0;
  const uint64_t pixels = uint64_t{size->width} * size->height;
  if (pixels > kMaxImagePixels) return 0;
  const uint64_t framePixels = width != 0 ? uint64_t{width} * height : pixels;
  return 4 * pixels + framePixels * 5 / 2;
}

}  // namespace

DecodePool::DecodePool(int threads, uint64_t budgetBytes) : budget_(budgetBytes) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back(platform::Guarded([this] { work(); }));
}

DecodePool::~DecodePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  // Wakes the idle workers; without it the join below would wait forever.
  changed_.notify_all();
  threads_.clear();  // joins them
}

void DecodePool::Decode(std::string png, uint32_t width, uint32_t height,
                        const Conversion& conversion) {
  auto job = std::make_shared<Job>();
  job->png = std::move(png);
  job->width = width;
  job->height = height;
  job->conversion = conversion;
  job->cost = decodeCost(job->png, width, height);
  order_.push_back(job);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  changed_.notify_all();
}

Result<I420Frame> DecodePool::Next() {
  std::shared_ptr<Job> job = std::move(order_.front());
  order_.pop_front();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return job->result.has_value(); });
  return std::move(*job->result);
}

void DecodePool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || nextFits(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    decoding_ += job->cost;
    lock.unlock();
    Result<I420Frame> frame = DecodeI420(job->png, job->width, job->height, job->conversion);
    job->png = std::string();
    lock.lock();
    decoding_ -= job->cost;
    job->result.emplace(std::move(frame));
    changed_.notify_all();
  }
}

bool DecodePool::nextFits() const {
  if (queue_.empty()) return false;
  return decoding_ == 0 || decoding_ + queue_.front()->cost <= budget_;
}

}  // namespace tavrel::encoder::frames
