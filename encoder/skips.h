// The images that an engine skips, counted by reason: each one shown as it happens at verbosity
// 1 (TOLVARI_VMODULE=encoder=1, or -v), and all of them in one line at the end of the run.
//
// A SkipTally is told of skips from any of the engine's threads; counts() may be called from any
// thread too.
#ifndef TAVREL_ENCODER_SKIPS_H_
#define TAVREL_ENCODER_SKIPS_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "encoder/engine/engine.h"

namespace tavrel::encoder {

struct SkipCounts {
  int64_t notPNG = 0;
  int64_t undecodable = 0;
  int64_t noSize = 0;
  int64_t cutOff = 0;
  int64_t withoutHeader = 0;  // of all these, the ones without a PNG header (the engine's kNotPNG)

  int64_t Total() const { return notPNG + undecodable + noSize + cutOff; }
};

// "K of N images skipped (a not PNG, b undecodable, c without a size, d cut off)", the reasons
// that count 0 left out. REQUIRES: counts.Total() > 0.
std::string SkipSummary(const SkipCounts& counts, int64_t images);

class SkipTally : public engine::SkipReport {
 public:
  // cutOff gives the number of the image that the end of the input cut off (0: none): a skip of
  // that image counts as cut off, whatever the engine's reason. Images are shown numbered after
  // the before images of the input that come before the engine's first (a part's).
  explicit SkipTally(std::function<int64_t()> cutOff, int64_t before = 0)
      : cutOff_(std::move(cutOff)), before_(before) {}

  void Skipped(int64_t image, engine::SkipReason reason) override;

  SkipCounts counts() const;

 private:
  const std::function<int64_t()> cutOff_;
  const int64_t before_;
  mutable std::mutex mu_;
  SkipCounts counts_;  // guarded by mu_
};

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_SKIPS_H_
