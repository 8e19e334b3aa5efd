// The images that an engine skips, counted by reason: each one shown as it happens at verbosity
// 1 (TOLVARI_VMODULE=encoder=1, or -v), numbered as --frames numbers the input's frames and named
// by the file that holds it, and all of them in one line at the end of the run.
//
// A SkipTally is told of skips from any of the engine's threads; counts() may be called from any
// thread too. ImageFiles::FileOf may be called from any thread.
#ifndef TAVREL_ENCODER_SKIPS_H_
#define TAVREL_ENCODER_SKIPS_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

// Which of the input's files holds a frame, by the frame's number as --frames numbers the frames
// of the whole input (from 0, runs of other bytes included): the file's own frames are counted,
// one file after another, when a frame beyond those counted is asked for, and kept. The count of
// each file is the splitter's (as --count-frames counts it); where files joined cut otherwise
// (other bytes at the end of one file and the start of the next count once), later frames may be
// named by a neighbouring file.
class ImageFiles {
 public:
  // inputs as ResolveInputs gives them ("-": standard input, which is read once and cannot be
  // counted again, so that nothing from it on is named).
  explicit ImageFiles(std::vector<std::string> inputs);

  // The file that holds frame; empty for standard input, past the input's end, or when a file can
  // no longer be read.
  std::string FileOf(int64_t frame);

 private:
  std::vector<std::string> files_;  // the inputs before the first "-"
  bool wholeInput_ = false;         // files_ is every input
  std::mutex mu_;
  std::vector<int64_t> ends_;  // guarded by mu_; ends_[i]: the frames of files_[0] to files_[i]
  bool failed_ = false;        // guarded by mu_; a file could not be counted
};

class SkipTally : public engine::SkipReport {
 public:
  // cutOff gives the number of the image that the end of the input cut off (0: none): a skip of
  // that image counts as cut off, whatever the engine's reason. Images are shown numbered from 0
  // after the before images of the input that come before the engine's first (a part's), and
  // named by fileOf, given that number (nullptr, or an empty name: the number alone).
  explicit SkipTally(std::function<int64_t()> cutOff, int64_t before = 0,
                     std::function<std::string(int64_t)> fileOf = nullptr)
      : cutOff_(std::move(cutOff)), before_(before), fileOf_(std::move(fileOf)) {}

  void Skipped(int64_t image, engine::SkipReason reason) override;

  SkipCounts counts() const;

 private:
  const std::function<int64_t()> cutOff_;
  const int64_t before_;
  const std::function<std::string(int64_t)> fileOf_;
  mutable std::mutex mu_;
  SkipCounts counts_;  // guarded by mu_
};

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_SKIPS_H_
