// The WebCodecs engine's own setting, read from an environment variable's value: how many
// encoders it runs at once (OVK_PARALLEL), and how many it runs when nothing is chosen.
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_WEBCODECS_SETTINGS_H_
#define TAVREL_ENCODER_WEBCODECS_SETTINGS_H_

#include <cstdint>
#include <optional>

#include "encoder/engine/engine.h"
#include "platform/error.h"

namespace tavrel::encoder::webcodecs {

inline constexpr char kParallelVariable[] = "OVK_PARALLEL";

// The most encoders run at once. Each holds some frames of the video's size in the browser (at
// 1920x1080 about 65 MB: 1.9 GB for 4, 5.8 GB for 64), and one tab gains nothing from more than
// about 4, so 16 keep the browser near 2.7 GB at 1080p.
inline constexpr int kMaxParallel = 16;

// The number of encoders: value as a whole number from 1 to kMaxParallel; none when unset or
// empty. The error names the variable and the value.
[[nodiscard]] platform::Result<std::optional<int>> ParallelSetting(const char* value);

// The encoders that the page starts when none is chosen: half the cores, at least 1 and at most
// 4 (more gain nothing measurable in one browser).
int PageEncoders(unsigned cores);

// Of those, the encoders that run at once for codec at width x height (with alpha, each has a
// second encoder for the alpha stream) on a machine of cores cores.
int EncodersFor(engine::Codec codec, int64_t width, int64_t height, bool alpha, unsigned cores);

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_SETTINGS_H_
