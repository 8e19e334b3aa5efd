// The half of the join that no container has a say in: what the join needs to know of a part,
// the frame numbers of a part's frames, and the check that parts fit together in the order of
// their first frames. A container's side of the join fills a Part as it reads the part's frames.
//
// Pure values and functions; a PartFrames is used from one thread at a time.
#ifndef TAVREL_ENCODER_JOIN_INTERNAL_PARTS_H_
#define TAVREL_ENCODER_JOIN_INTERNAL_PARTS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/media/frame_range.h"
#include "encoder/media/frame_rate.h"
#include "platform/error.h"

namespace tavrel::encoder::join::internal {

// A property of a part's track that every part must share, its value as text.
struct Property {
  std::string name;   // "size"
  std::string value;  // "1920x1080"
};

// The frames of a part, as frame numbers at the part's rate.
struct FrameSpan {
  int64_t first = 0;
  int64_t last = 0;
  bool startsWithKey = false;

  bool operator==(const FrameSpan&) const = default;
};

// What a part says of itself.
struct Part {
  std::string path;
  std::vector<Property> track;  // in the order they are compared
  media::FrameRate rate;
  FrameSpan frames;
  // The frames of the whole that the part says it holds, when it says so: frames that were
  // skipped when it was encoded leave their numbers unused, at its ends too.
  std::optional<media::FrameRange> declared;

  // The frames the part stands for: its declared range, else its first to its last frame.
  media::FrameRange Covered() const;
};

// The latest time a part's frame may have, 2^40 ms (about 35 years): a joined MP4 file counts
// its times in up to 2^32 units a second, and those of a later frame could pass the 2^63 units
// that its reader takes.
inline constexpr int64_t kLatestFrameMs = int64_t{1} << 40;

// Follows a part's frames as they are read: numbers each from its time at the rate and checks
// that the times are exactly the rate's frame times, in increasing order, up to kLatestFrameMs.
class PartFrames {
 public:
  explicit PartFrames(media::FrameRate rate) : rate_(rate) {}

  // The next frame. Fails, saying how, when its time is negative, after kLatestFrameMs, not a
  // frame time at the rate, or not after the previous frame's.
  [[nodiscard]] platform::Error Add(int64_t timeMs, bool key);

  // The frames added so far. Fails when there were none.
  [[nodiscard]] platform::Result<FrameSpan> Span() const;

 private:
  media::FrameRate rate_;
  std::optional<FrameSpan> span_;
};

// bytes as lowercase hexadecimal digits, "none" when there are none: how a track's codec data is
// shown when it differs.
std::string HexText(std::string_view bytes);

// The order of parts by their first frames' times, when they fit together: every part has the
// track properties of the first, its frames inside its declared range, a key frame first, and
// covers the frames from the end of the previous part's on (Covered): no gap, no overlap.
// Otherwise the first misfit in that order, as "<path>: <difference>".
[[nodiscard]] platform::Result<std::vector<size_t>> OrderParts(std::span<const Part> parts);

}  // namespace tavrel::encoder::join::internal

#endif  // TAVREL_ENCODER_JOIN_INTERNAL_PARTS_H_
