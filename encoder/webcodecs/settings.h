// The WebCodecs engine's own setting, read from an environment variable's value: how many
// encoders it runs at once (OVK_PARALLEL).
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_WEBCODECS_SETTINGS_H_
#define TAVREL_ENCODER_WEBCODECS_SETTINGS_H_

#include "platform/error.h"

namespace tavrel::encoder::webcodecs {

inline constexpr char kParallelVariable[] = "OVK_PARALLEL";

// The most encoders run at once. Each holds some frames of the video's size in the browser (at
// 1920x1080 about 65 MB: 1.9 GB for 4, 5.8 GB for 64), and one tab gains nothing from more than
// about 4, so 16 keep the browser near 2.7 GB at 1080p.
inline constexpr int kMaxParallel = 16;

// The number of encoders: value as a whole number from 1 to kMaxParallel, or, when unset or
// empty, half the cores (at least 1, at most 4: more encoders than that gain nothing measurable
// in one browser). The error names the variable and the value.
[[nodiscard]] platform::Result<int> ParallelSetting(const char* value, unsigned cores);

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_SETTINGS_H_
