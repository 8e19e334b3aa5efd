// The MP4 side of the join: each H.264 part is read with mp4::ReadMP4, whose sample index says
// what the part holds (its track's description and its samples' times and key flags); once every
// part has been found to fit, the samples are copied, read one at a time by their offsets,
// through one MP4Writer in the layout the output allows. A part's first key frame starts a
// segment, so a fragmented output gets a fragment boundary there.
//
// Functions run on the calling thread; a Joiner they make is used from one thread at a time.
#ifndef TAVREL_ENCODER_JOIN_INTERNAL_MP4_JOIN_H_
#define TAVREL_ENCODER_JOIN_INTERNAL_MP4_JOIN_H_

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "encoder/join/internal/joiner.h"
#include "encoder/media/frame_rate.h"
#include "platform/error.h"

namespace tavrel::encoder::join::internal {

// Reads the MP4 parts at paths and checks that they fit together. The rate, when given, is the
// one every part must have; otherwise each part's rate is the time scale over the largest unit
// that all its times are whole numbers of. Fails with "<path>: <difference>" for the first part
// that does not fit.
[[nodiscard]] platform::Result<std::unique_ptr<Joiner>> PrepareMP4Join(
    std::span<const std::string> paths, std::optional<media::FrameRate> rate);

}  // namespace tavrel::encoder::join::internal

#endif  // TAVREL_ENCODER_JOIN_INTERNAL_MP4_JOIN_H_
