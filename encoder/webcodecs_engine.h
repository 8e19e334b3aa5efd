// The WebCodecs recording engine: PNG frames in, WebM bytes out, through the browser's
// VideoEncoder in a hidden tab on a private local origin.
//
// runWebCodecs serves the engine's origin on 127.0.0.1, opens a hidden tab on it, installs the
// page script, and then moves every frame that passes the header probe into the segment pipeline,
// from which the page's encoders fetch them as raw bytes; the encoded chunks come back as raw
// bytes and go to the WebM writer in order, frame n at the exact time of frame n at the rate.
// Call it from one thread at a time; browser must outlive the call.
#ifndef TAVREL_ENCODER_WEBCODECS_ENGINE_H_
#define TAVREL_ENCODER_WEBCODECS_ENGINE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "encoder/webm/frame_rate.h"
#include "encoder/webm/writer.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"

namespace tavrel::encoder {

struct WebCodecsOptions {
  encoder_webm::FrameRate rate{30, 1};
  int encoders = 1;
  std::optional<int64_t> bitrate;  // bits per second; none: a default from the frame size
};

// Counters for the progress line, read from other threads.
struct EngineCounts {
  std::atomic<int64_t>& framesRead;
  std::atomic<int64_t>& framesWritten;
};

// How long the page gets to load on the local origin.
inline constexpr std::chrono::seconds kPageLoadTimeout{10};

// Encodes the frames of frames (until they end, terminate closes, or the output fails) into
// output. started is called once the page is set up. Fails when the origin, the tab or the page
// cannot be set up, when the page's encoding fails, or when writing fails.
platform::Error runWebCodecs(const platform::Context& ctx, const vxrclient::Holder& browser,
                             std::string_view browserAddress, platform::Queue<std::string>& frames,
                             const WebCodecsOptions& options, encoder_webm::WebMOutput& output,
                             const platform::Signal& terminate, EngineCounts counts,
                             const std::function<void()>& started);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_WEBCODECS_ENGINE_H_
