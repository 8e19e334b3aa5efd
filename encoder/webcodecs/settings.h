// The settings of the recording engines, read from environment variable values: which engine
// (OVK_ENGINE), how many encoders the WebCodecs engine runs at once (OVK_PARALLEL) and the
// target bitrate of either engine (OVK_BITRATE).
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_WEBCODECS_SETTINGS_H_
#define TAVREL_ENCODER_WEBCODECS_SETTINGS_H_

#include <cstdint>
#include <optional>

#include "platform/error.h"

namespace tavrel::encoder_webcodecs {

enum class Engine {
  kRecorder,   // the page's media recorder on a canvas stream
  kWebCodecs,  // the page's VideoEncoder on a private local origin
};

inline constexpr char kEngineVariable[] = "OVK_ENGINE";
inline constexpr char kParallelVariable[] = "OVK_PARALLEL";
inline constexpr char kBitrateVariable[] = "OVK_BITRATE";

// The most encoders run at once.
inline constexpr int kMaxParallel = 64;

// The engine that value (nullptr when unset) chooses: unset, empty or "recorder" the recorder,
// "webcodecs" the WebCodecs engine. The error names the variable and the value.
[[nodiscard]] platform::Result<Engine> EngineSetting(const char* value);

// The number of encoders: value as a whole number from 1 to kMaxParallel, or, when unset or
// empty, half the cores (at least 1, at most 4: more encoders than that gain nothing measurable
// in one browser).
[[nodiscard]] platform::Result<int> ParallelSetting(const char* value, unsigned cores);

// The target bitrate in bits per second, a whole number from 1000 to 1e9; nullopt when unset or
// empty.
[[nodiscard]] platform::Result<std::optional<int64_t>> BitrateSetting(const char* value);

}  // namespace tavrel::encoder_webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_SETTINGS_H_
