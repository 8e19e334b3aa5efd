/*
 * Next drops images that fail the header probe and records the image number of each frame it hands
 * on, so that Skipped and ImageOf can map a frame back to its image.
 */
#include "encoder/engine/intake.h"

namespace tavrel::encoder::engine {

std::optional<IntakeFrame> Intake::Next(std::initializer_list<const platform::Signal*> stops) {
  for (;;) {
    auto next = platform::ReceiveOr(job_.frames, stops);
    if (!next.item) return std::nullopt;
    const int64_t image = ++images_;
    job_.counters.framesRead.fetch_add(1, std::memory_order_relaxed);
    platform::Result<frames::PNGDimensions> size = frames::getPNGDimensions(*next.item);
    if (!size.ok()) {
      job_.skipped.Skipped(image, SkipReason::kNotPNG);
      continue;
    }
    if (size->width == 0 || size->height == 0) {
      job_.skipped.Skipped(image, SkipReason::kNoSize);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Stored before the frame is returned, so any thread can report it at once. If image 1 is
      // rejected, image 2 lands at index 0.
      imageOf_.push_back(image);
    }
    return IntakeFrame{std::move(*next.item), *size};
  }
}

void Intake::Skipped(int64_t frame, SkipReason reason) {
  // ImageOf counts from 0, the report from 1.
  if (std::optional<int64_t> image = ImageOf(frame)) job_.skipped.Skipped(*image + 1, reason);
}

std::optional<int64_t> Intake::ImageOf(int64_t frame) {
  std::lock_guard lock(mu_);
  if (frame < 0 || frame >= static_cast<int64_t>(imageOf_.size())) return std::nullopt;
  return imageOf_[frame] - 1;
}

}  // namespace tavrel::encoder::engine
