// A fixed frame rate as an exact fraction, and the times of frames at that rate.
//
// Values are immutable; all functions are pure and safe to call from any thread.
#ifndef TAVREL_ENCODER_MEDIA_FRAME_RATE_H_
#define TAVREL_ENCODER_MEDIA_FRAME_RATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::encoder::media {

// Frames per second as num / den, in lowest terms, num and den > 0.
struct FrameRate {
  int64_t num = 0;
  int64_t den = 1;

  // The time of frame i in milliseconds, rounded to the nearest (halves up):
  // round(i * 1000 * den / num).
  int64_t FrameTimeMs(int64_t i) const;
  // The exact time of frame i in milliseconds, unrounded: the duration of i frames.
  double DurationMs(int64_t i) const;
  // One frame period in nanoseconds, rounded to the nearest.
  uint64_t PeriodNs() const;

  bool operator==(const FrameRate&) const = default;
};

// Frame times are whole milliseconds, so a faster rate would give two frames the same time.
inline constexpr int64_t kMaxFramesPerSecond = 1000;

// The rate that a track's frame period (PeriodNs, as a file keeps it) was written from: the
// integer rate with that period, else an NTSC rate (a multiple of 1000/1001), else a decimal of
// up to three places, else the simplest fraction with that period. Every rate of these forms up
// to 640 frames per second is found again; faster ones may share their period with another.
// nullopt when no rate up to kMaxFramesPerSecond has that period.
std::optional<FrameRate> FrameRateOfPeriodNs(uint64_t periodNs);

// The rate as it is written: "30", "2997/100".
std::string FrameRateText(FrameRate rate);

// Reads a rate written as an integer ("30"), a decimal ("29.97") or a fraction ("24000/1001").
// Fails on anything else, on zero, and on rates above kMaxFramesPerSecond.
[[nodiscard]] platform::Result<FrameRate> ParseFrameRate(std::string_view text);

// The environment variable that chooses the output's frame rate.
inline constexpr char kFrameRateVariable[] = "OVK_FRAME_RATE";

// The rate that value (the variable's value; nullptr when unset) chooses: nullopt when it is
// unset or empty, which keeps the recorder's own times. The error names the variable and value.
[[nodiscard]] platform::Result<std::optional<FrameRate>> FrameRateSetting(const char* value);

}  // namespace tavrel::encoder::media

#endif  // TAVREL_ENCODER_MEDIA_FRAME_RATE_H_
