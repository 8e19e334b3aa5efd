// Joining the parts of one video, encoded apart (on other cores or other machines), into one
// file without decoding: the frames pass byte for byte, in the order of the parts' first frame
// times, with their times unchanged, and the file gets what a whole encode's file has (for WebM
// on an output that can be positioned: the duration, cues and seek head; for MP4 the index, in
// front of the samples on a file that can be read back, fragmented on a pipe).
//
// The parts are all WebM (VP9, VP8, AV1) or all MP4 (H.264), told by their first bytes. They fit
// together when they share codec, codec private data (MP4: the decoder configuration), size,
// alpha channel, colour and frame rate, each starts with a key frame, and each starts at the
// frame after the previous part's last: no gap and no overlap. A part that says which frames of
// the whole it holds (its PART_FRAMES tag, or its MP4 user data, which --frames writes) stands
// for all of them, so that frames skipped at its ends when it was encoded leave their numbers
// unused rather than a gap; its frames must lie inside that range. The joined file then says
// which frames it holds too. Frames are numbered from their times at the rate, so a rate's
// rounding to whole milliseconds never reads as a gap. Parts that do not fit are refused with
// one error naming the part and the difference, before anything is written.
//
// Every part is read twice, once to check it and once to copy it, so that one frame at a time is
// in memory however large the parts are (and an MP4 part's sample index).
//
// A Join is used from one thread at a time; the functions run on the calling thread.
#ifndef TAVREL_ENCODER_JOIN_JOIN_H_
#define TAVREL_ENCODER_JOIN_JOIN_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encoder/media/frame_rate.h"
#include "encoder/media/output.h"
#include "platform/error.h"

namespace tavrel::encoder::join {

namespace internal {
class Joiner;
}  // namespace internal

struct JoinOptions {
  // The rate every part must have. When absent, each part's rate is the one its frame period
  // was written from (media::FrameRateOfPeriodNs).
  std::optional<media::FrameRate> rate;
};

class Join {
 public:
  // Reads every part at partPaths and checks that they fit together. Fails with one error,
  // "<path>: <difference>": the first part, in the order given, that cannot be read or whose
  // frames are not its rate's, else the first, in the order of first times, that does not fit
  // the parts before it.
  [[nodiscard]] static platform::Result<Join> Prepare(std::span<const std::string> partPaths,
                                                      const JoinOptions& options = {});

  Join(Join&&) noexcept;
  Join& operator=(Join&&) noexcept;
  ~Join();

  // Writes the joined file to out, reading every part again. Fails when out fails or a part has
  // changed since Prepare; what was written stays written. Call it once.
  [[nodiscard]] platform::Error Write(media::Output& out);

  // Whether path names one of the parts' files, by whatever name.
  bool IsPart(const std::string& path) const;

 private:
  Join(std::unique_ptr<internal::Joiner> joiner, std::vector<std::pair<dev_t, ino_t>> files);

  std::unique_ptr<internal::Joiner> joiner_;
  std::vector<std::pair<dev_t, ino_t>> files_;  // the parts' files
};

// Prepare, then Write to out.
[[nodiscard]] platform::Error JoinParts(std::span<const std::string> partPaths, media::Output& out,
                                        const JoinOptions& options = {});

// The join command's work: writes the joined file at outPath ("-": standard output). The file is
// created, or replaced, only once every part has been checked, and never when it is one of the
// parts; when writing fails, what was written of it is removed.
[[nodiscard]] platform::Error JoinPartsToFile(std::span<const std::string> partPaths,
                                              const std::string& outPath,
                                              const JoinOptions& options = {});

}  // namespace tavrel::encoder::join

#endif  // TAVREL_ENCODER_JOIN_JOIN_H_
