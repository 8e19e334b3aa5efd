#include "encoder/skips.h"

#include <algorithm>

#include "encoder/input_count.h"
#include "log/log.h"
#include "platform/text/format.h"

namespace tavrel::encoder {

using engine::SkipReason;

namespace {

const char* why(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNotPNG:
      return "not a PNG image";
    case SkipReason::kUndecodable:
      return "does not decode";
    case SkipReason::kNoSize:
      return "no size (a width or height of 0)";
    case SkipReason::kCutOff:
      return "cut off at the end of the input";
  }
  // Reached only by a value that the switch does not list.
  return "";
}

}  // namespace

std::string SkipSummary(const SkipCounts& counts, int64_t images) {
  std::string reasons;
  const std::pair<int64_t, const char*> parts[] = {{counts.notPNG, "not PNG"},
                                                   {counts.undecodable, "undecodable"},
                                                   {counts.noSize, "without a size"},
                                                   {counts.cutOff, "cut off"}};
  for (const auto& [count, name] : parts) {
    if (count == 0) continue;
    // Looks at what is already written, not at the position in the table, so 2 undecodable and 1
    // cut off give "2 undecodable, 1 cut off" without a leading comma.
    if (!reasons.empty()) reasons += ", ";
    reasons += platform::Sprintf("%d %s", count, name);
  }
  return platform::Sprintf("%d of %d images skipped (%s)", counts.Total(), images, reasons);
}

ImageFiles::ImageFiles(std::vector<std::string> inputs) {
  const auto standardInput = std::ranges::find(inputs, "-");
  wholeInput_ = standardInput == inputs.end();
  files_.assign(inputs.begin(), standardInput);
}

std::string ImageFiles::FileOf(int64_t frame) {
  if (frame < 0 || files_.empty()) return "";
  // A single file holds every frame; it needs no count.
  if (files_.size() == 1 && wholeInput_) return files_[0];
  std::lock_guard lock(mu_);
  while (!failed_ && ends_.size() < files_.size() && (ends_.empty() || ends_.back() <= frame)) {
    const platform::Signal never;
    platform::Result<int64_t> count =
        CountInputFrames({files_[ends_.size()]}, -1, {.markDropped = true}, never);
    if (!count.ok()) {
      failed_ = true;
      break;
    }
    ends_.push_back((ends_.empty() ? 0 : ends_.back()) + *count);
  }
  const auto end = std::ranges::upper_bound(ends_, frame);
  return end == ends_.end() ? "" : files_[end - ends_.begin()];
}

void SkipTally::Skipped(int64_t image, SkipReason reason) {
  const bool withoutHeader = reason == SkipReason::kNotPNG;
  if (image == cutOff_()) reason = SkipReason::kCutOff;
  const int64_t frame = before_ + image - 1;  // as --frames numbers it
  const std::string file = fileOf_ ? fileOf_(frame) : "";
  if (file.empty()) {
    log::VlogWarnfSkip(0, 1, "image %d skipped: %s", frame, why(reason));
  } else {
    log::VlogWarnfSkip(0, 1, "image %d (%s) skipped: %s", frame, file, why(reason));
  }
  std::lock_guard lock(mu_);
  counts_.withoutHeader += withoutHeader ? 1 : 0;
  switch (reason) {
    case SkipReason::kNotPNG:
      ++counts_.notPNG;
      break;
    case SkipReason::kUndecodable:
      ++counts_.undecodable;
      break;
    case SkipReason::kNoSize:
      ++counts_.noSize;
      break;
    case SkipReason::kCutOff:
      ++counts_.cutOff;
      break;
  }
}

SkipCounts SkipTally::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace tavrel::encoder
