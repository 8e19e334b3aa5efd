/*
 * Counts the images that an engine passes over and puts them into words. Skipped() settles the
 * reason, logs it and then adds to the counts under the lock; counts() copies them under the same
 * lock, and SkipSummary turns such a copy into one line.
 */
#include "encoder/skips.h"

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

void SkipTally::Skipped(int64_t image, SkipReason reason) {
  // Taken before the next line can replace the reason: a cut-off image without a header counts in
  // both cutOff and withoutHeader.
  const bool withoutHeader = reason == SkipReason::kNotPNG;
  // Compares the engine's own number, before before_ is added. This runs outside the lock, so
  // several threads may call cutOff_ at once.
  if (image == cutOff_()) reason = SkipReason::kCutOff;
  // With 300 images before, the engine's image 7 is shown as 307.
  log::VlogWarnfSkip(0, 1, "image %d skipped: %s", before_ + image, why(reason));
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
