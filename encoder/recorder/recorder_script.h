// The recorder script: the program's script that records a canvas in the page as WebM (Matroska
// for H.264), and the installation that yields its controller object.
//
// The script evaluates to the controller {addPiece(text, index), addFrame(last, number, cut),
// stop()}.
// A frame's data URL goes to the page whole, or as pieces (addPiece) that addFrame joins with
// its last part. addFrame draws the frames one after another in call order, each only once the
// page's recorder has written the previous one out; a frame that does not decode, or every frame
// before the first that decodes with a non-zero size (which sets the video's size), is skipped.
// It resolves when the page holds fewer than 4 frames, so that a caller awaiting it never runs
// ahead of the page. stop stops the recorder after the frames added before it and resolves once
// they have been handled; the page then sends its last message, the only one with done set.
// Both resolve with {skipped: [frame numbers skipped since the last call], recording: whether
// the recording has begun}, and reject once the recording has failed (the recorder refused the
// video's size), with the recorder's error. The page sends the recording through the binding,
// as the JSON text {"data": base64, "done": bool}, about once per chunk interval.
//
// All functions are safe to call from any thread.
#ifndef TAVREL_ENCODER_RECORDER_RECORDER_SCRIPT_H_
#define TAVREL_ENCODER_RECORDER_RECORDER_SCRIPT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/error.h"
#include "platform/sync/context.h"
#include "platform/text/text_template.h"

namespace tavrel::encoder::recorder {

// The declarations with which Runtime.callFunctionOn calls the controller's methods, with the
// controller's object id. The addFrame and stop calls set awaitPromise and returnByValue: they
// return once the page has room for another frame, or has handled its frames, with its report.
inline constexpr std::string_view kAddPieceDeclaration =
    "function(piece, index) { this.addPiece(piece, index); }";
inline constexpr std::string_view kAddFrameDeclaration =
    "function(last, number, cut) { return this.addFrame(last, number, cut); }";
inline constexpr std::string_view kStopDeclaration = "function() { return this.stop(); }";

// The page function through which the recorder script sends its messages.
inline constexpr std::string_view kWebMBindingName = "sendWebMChunk";

// The types the recorder is asked for, by codec: WebM, or Matroska for H.264, whose frames the
// page counts as each one is written out. (The recorder's MP4 holds every fragment back until
// the next key frame or the stop, so the page could not count its frames as they are written.)
inline constexpr std::string_view kVP9Type = "video/webm;codecs=vp9";
inline constexpr std::string_view kVP8Type = "video/webm;codecs=vp8";
inline constexpr std::string_view kAV1Type = "video/webm;codecs=av01";
inline constexpr std::string_view kH264Type = "video/x-matroska;codecs=avc1";

// The recorder's time slice, in milliseconds.
inline constexpr int64_t kChunkInterval = 1000;

// The values filled into the script.
struct recorderScriptParams {
  std::string BindingName;  // the page function through which messages go out
  int64_t ChunkInterval;    // milliseconds
  int64_t Width;            // canvas size in pixels
  int64_t Height;
  int64_t VideoBitsPerSecond;  // the recorder's target; 0: its own choice
  std::string MimeType;        // what the recorder records, as kVP9Type
  std::string Background;      // a colour (#rrggbb) every frame is drawn over; empty: none
};

// Prepares the script template, once; later calls return the first result at once. The
// program's start-up calls it; initRecorderJS prepares it too if start-up has not.
platform::Error prepareRecorderScript();

// Installs the script in the page behind page, for a canvas of width x height, sending through
// bindingName at videoBitsPerSecond (0: the recorder's choice), and returns the controller's
// object id. With background (#rrggbb), every frame is drawn over that colour on an opaque
// canvas, so that the recording has no alpha. Fails with the causes wrapped with
// "render recorder script" or "evaluate recorder script", with "recorder script exception: <the
// exception's description, or unknown>", or with "recorder script did not return controller
// object".
[[nodiscard]] platform::Result<std::string> initRecorderJS(const platform::Context& ctx,
                                                           const vxrclient::Holder& page,
                                                           std::string_view bindingName,
                                                           int64_t width, int64_t height,
                                                           int64_t videoBitsPerSecond = 0,
                                                           std::string_view mimeType = kVP9Type,
                                                           std::string_view background = "");

namespace internal {

// initRecorderJS with the given script template.
[[nodiscard]] platform::Result<std::string> initRecorderJSFrom(const platform::TextTemplate& script,
                                                               const platform::Context& ctx,
                                                               const vxrclient::Holder& page,
                                                               const recorderScriptParams& params);

}  // namespace internal

}  // namespace tavrel::encoder::recorder

#endif  // TAVREL_ENCODER_RECORDER_RECORDER_SCRIPT_H_
