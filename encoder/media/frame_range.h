// A run of consecutive frames of a video, as frame numbers from 0: what a part of a longer video
// holds, as the command line (--frames FIRST:COUNT) and a part's file write it.
//
// Values are immutable; all functions are pure and safe to call from any thread.
#ifndef TAVREL_ENCODER_MEDIA_FRAME_RANGE_H_
#define TAVREL_ENCODER_MEDIA_FRAME_RANGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::encoder::media {

// Frames first .. first + count - 1.
struct FrameRange {
  int64_t first = 0;
  int64_t count = 0;

  // One past the last frame.
  int64_t End() const { return first + count; }
  bool operator==(const FrameRange&) const = default;
};

// The largest first frame and count: their sum stays far from overflow, and a frame's time in
// milliseconds at any rate fits in 64 bits.
inline constexpr int64_t kMaxFrameNumber = 1'000'000'000'000;

// "FIRST:COUNT".
std::string FrameRangeText(FrameRange range);

// Reads "FIRST:COUNT": whole numbers, FIRST from 0 and COUNT from 1, each up to kMaxFrameNumber.
[[nodiscard]] platform::Result<FrameRange> ParseFrameRange(std::string_view text);

// The environment variable that chooses the part of the input to encode.
inline constexpr char kFramesVariable[] = "OVK_FRAMES";

}  // namespace tavrel::encoder::media

#endif  // TAVREL_ENCODER_MEDIA_FRAME_RANGE_H_
