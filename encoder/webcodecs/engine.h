// The WebCodecs recording engine: PNG frames in, WebM bytes out, through the browser's
// VideoEncoder in a hidden tab on a private local origin.
//
// Encode serves the engine's origin on 127.0.0.1, opens a hidden tab on it, installs the
// page script, and then moves every frame that passes the header probe into the segment pipeline,
// from which the page's encoders fetch them as raw bytes; the encoded chunks come back as raw
// bytes and go to the WebM writer in order, frame n at the exact time of frame n at the rate.
// Call it from one thread at a time; browser must outlive the call.
#ifndef TAVREL_ENCODER_WEBCODECS_ENGINE_H_
#define TAVREL_ENCODER_WEBCODECS_ENGINE_H_

#include <chrono>

#include "encoder/engine/engine.h"

namespace tavrel::encoder::webcodecs {

// How long the page gets to load on the local origin.
inline constexpr std::chrono::seconds kPageLoadTimeout{10};

// Encodes job.frames (until they end, termination is requested, or the output fails) into
// job.output in the codec's container, at the frame rate (30 fps when none is set). Once the page
// is set up, a cancelled work context leaves the page's encoders 5 seconds to finish the frames
// they have. A frame that does not decode is told to job.skipped. A set-up failure when the
// origin, the tab or the page cannot be set up; a failure still to be reported when the page's
// encoding fails (the encoder refuses the video's size, among others), when the page falls silent
// for browser::kInactivityLimit while it has work, when its renderer ends, or when writing fails;
// the file so far is completed each time.
engine::Outcome Encode(const engine::Job& job);

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_ENGINE_H_
