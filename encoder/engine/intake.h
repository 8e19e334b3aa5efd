// The frames of a job as an engine takes them in: every image is counted (Counters::framesRead)
// and its header probed; one that is not a PNG image or has no size is told to the job's skip
// report and goes no further. The frames handed on are numbered from 0 in their order, and an
// engine that skips one of them later (it does not decode) tells Skipped that number, which
// the report then gets as the frame's image number.
//
// Next is called from one thread at a time; Skipped from any thread.
#ifndef TAVREL_ENCODER_ENGINE_INTAKE_H_
#define TAVREL_ENCODER_ENGINE_INTAKE_H_

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encoder/engine/engine.h"
#include "encoder/frames/png_frames.h"
#include "platform/sync/chan.h"

namespace tavrel::encoder::engine {

struct IntakeFrame {
  std::string data;
  frames::PNGDimensions size;  // from the header; neither side is 0
};

class Intake {
 public:
  explicit Intake(const Job& job) : job_(job) {}
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // The next frame that passes the header probe with a size, waiting for one; nullopt when the
  // frames end or one of stops closes first.
  std::optional<IntakeFrame> Next(std::initializer_list<const platform::Signal*> stops);

  // Reports the frame that Next handed on as number frame (from 0) as skipped for reason.
  void Skipped(int64_t frame, SkipReason reason);

  // The number (from 0, in Job::frames) of the image that Next handed on as number frame;
  // nullopt for a frame not handed on.
  std::optional<int64_t> ImageOf(int64_t frame);

 private:
  const Job& job_;
  int64_t images_ = 0;  // taken from the job's frames
  std::mutex mu_;
  std::vector<int64_t> imageOf_;  // guarded by mu_; the image number of every frame handed on
};

}  // namespace tavrel::encoder::engine

#endif  // TAVREL_ENCODER_ENGINE_INTAKE_H_
