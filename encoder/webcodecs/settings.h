// The WebCodecs engine's own setting, read from an environment variable's value: how many
// encoders it runs at once (OVK_PARALLEL).
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_WEBCODECS_SETTINGS_H_
#define TAVREL_ENCODER_WEBCODECS_SETTINGS_H_

#include "platform/error.h"

namespace tavrel::encoder::webcodecs {

inline constexpr char kParallelVariable[] = "OVK_PARALLEL";

// The most encoders run at once.
inline constexpr int kMaxParallel = 64;

// The number of encoders: value as a whole number from 1 to kMaxParallel, or, when unset or
// empty, half the cores (at least 1, at most 4: more encoders than that gain nothing measurable
// in one browser). The error names the variable and the value.
[[nodiscard]] platform::Result<int> ParallelSetting(const char* value, unsigned cores);

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_SETTINGS_H_
