// The codec strings that the page's VideoEncoder is configured with: for the video's codec, size
// and frame rate, the lowest level whose limits on the picture size and on the samples per second
// the video fits, so that a decoder that takes the level takes the file.
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_WEBCODECS_CODEC_STRING_H_
#define TAVREL_ENCODER_WEBCODECS_CODEC_STRING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/engine/engine.h"
#include "encoder/media/frame_rate.h"

namespace tavrel::encoder::webcodecs {

// The codec strings to try for a video of width x height at rate, the preferred first: "vp8";
// "vp09.00.LL.08" (profile 0, 8 bits); "av01.0.LLM.08" (main profile and tier, 8 bits);
// for H.264 High, Main and Constrained Baseline, "avc1.6400LL", "avc1.4D40LL", "avc1.42E0LL",
// since browsers' software encoders do not all take the higher profiles. Past the highest level,
// the highest: the encoder then says whether it takes the size.
std::vector<std::string> CodecStrings(engine::Codec codec, int64_t width, int64_t height,
                                      media::FrameRate rate);

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_CODEC_STRING_H_
