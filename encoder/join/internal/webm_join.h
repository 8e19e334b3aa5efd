// The WebM side of the join: each part is read with ReadWebMFile, once with its payloads skipped
// to learn what it says of itself (its track's header values and its frames' numbers) and once,
// when every part has been found to fit, to copy its frames through one WebMWriter.
//
// Functions run on the calling thread; a Joiner they make is used from one thread at a time.
#ifndef TAVREL_ENCODER_JOIN_INTERNAL_WEBM_JOIN_H_
#define TAVREL_ENCODER_JOIN_INTERNAL_WEBM_JOIN_H_

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "encoder/join/internal/joiner.h"
#include "encoder/media/frame_rate.h"
#include "platform/error.h"

namespace tavrel::encoder::join::internal {

// Reads the WebM parts at paths and checks that they fit together. The rate, when given, is the
// one every part must have; otherwise each part's rate is that of its frame period. Fails with
// "<path>: <difference>" for the first part that does not fit.
[[nodiscard]] platform::Result<std::unique_ptr<Joiner>> PrepareWebMJoin(
    std::span<const std::string> paths, std::optional<media::FrameRate> rate);

}  // namespace tavrel::encoder::join::internal

#endif  // TAVREL_ENCODER_JOIN_INTERNAL_WEBM_JOIN_H_
