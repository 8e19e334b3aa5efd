// The WebM recorder pipeline: frames in, WebM bytes out, through a hidden browser tab.
//
// EncodeWebM opens a hidden tab and a session on it, installs the binding through which the page
// sends its data, and starts the recorder task. That task installs the recorder script at the
// first frame, hands every frame to the page (large ones in pieces), and turns the page's binding
// calls into WebM pieces on the chunk queue, whose concatenation is the WebM file. At the end of
// the frames it stops the page's recorder, waits a bounded time for the last piece and closes
// the tab. Every call to the page is limited: the calls that wait for the page fail once the page
// has shown no sign of life for the inactivity limit, the closing steps after 5 seconds each. A
// recording fails (WebMRecording::Err) when the page stops answering, the browser goes away, or
// the recorder cannot be set up or refuses the video's size; its one error line is written then,
// and what was recorded until then is still delivered. Cancelling the work context ends the
// frames and a call waiting on the page at once; the closing steps and the page's data do not
// depend on it, so the recording so far is still completed where the page answers.
//
// The recorder task reads the recorder queue and uses the browser session from its own thread;
// both must outlive the WebMRecording.
#ifndef TAVREL_ENCODER_RECORDER_WEBM_RECORDER_H_
#define TAVREL_ENCODER_RECORDER_WEBM_RECORDER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "encoder/browser/hidden_tab.h"
#include "encoder/browser/page_watch.h"
#include "encoder/engine/engine.h"
#include "encoder/recorder/recorder_script.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/vxr/client.h"

namespace tavrel::encoder::recorder {

// The metadata part of a screencast frame; the encoder fills only the device size.
struct ScreencastFrameMetadata {
  double offsetTop = 0;
  double pageScaleFactor = 0;
  double deviceWidth = 0;
  double deviceHeight = 0;
  double scrollOffsetX = 0;
  double scrollOffsetY = 0;
  double timestamp = 0;
};

// One frame for the recorder: the image bytes and its size in pixels.
struct ScreencastFrame {
  std::string data;
  ScreencastFrameMetadata metadata;
  int64_t sessionId = 0;
};

inline constexpr size_t kRecorderQueueCapacity = 10;
inline constexpr size_t kChunkQueueCapacity = 1;

// A call that waits for the page (installing the script, a frame, the stop) fails when the page
// has neither answered a call nor sent recorded data for kInactivityLimit.
using browser::kInactivityLimit;
// Time limits of the closing steps: the wait for the last piece (from the stop's answer, which
// comes once the page has handled its last frame), releasing the controller, closing the tab.
inline constexpr std::chrono::seconds kFinalChunkTimeout{5};
inline constexpr std::chrono::seconds kReleaseTimeout{5};
using browser::kCloseTabTimeout;

// Data URLs of kCutFrom bytes or more go to the page in pieces of at most kPieceSize bytes, which
// the page decodes as they arrive and joins as bytes: the browser takes them in several times
// faster than one large argument, and no frame is too large for the connection. Chosen by the
// recorder benchmark against the browser.
inline constexpr size_t kPieceSize = 256 << 10;
inline constexpr size_t kCutFrom = 512 << 10;
// The calls of a frame's pieces under way at a time: the page takes them in faster when the
// next one waits for it already.
inline constexpr size_t kPiecesInFlight = 4;

// How a recording talks to the page; the defaults are the program's.
struct RecorderOptions {
  std::chrono::milliseconds inactivityLimit = kInactivityLimit;
  size_t pieceSize = kPieceSize;
  size_t cutFrom = kCutFrom;
  size_t piecesInFlight = kPiecesInFlight;
  int64_t videoBitsPerSecond = 0;        // the recorder's target; 0: its own choice
  std::string_view mimeType = kVP9Type;  // what the recorder records; outlives the recording
  std::string_view name = "webm recorder";  // what the log lines say is recording; as mimeType
  std::string background;  // a colour (#rrggbb) every frame is drawn over; empty: none
  // Told of every frame that the page skips (as undecodable), numbered from 1 in the order of the
  // recorder queue.
  engine::SkipReport* skipped = nullptr;
};

// A message that the page sends through the binding.
struct webmMessage {
  std::string data;  // base64 of one piece of the WebM stream; may be empty
  bool done = false;
};

// payload decoded as a JSON object, member names matched regardless of case, unknown members
// ignored, missing ones left empty.
[[nodiscard]] platform::Result<webmMessage> decodeWebMMessage(std::string_view payload);

// The frame as an image data URL: image/png when it starts with the PNG signature and is longer
// than 8 bytes, image/jpeg otherwise.
std::string frameDataURL(std::string_view frame);

// A running recording.
class WebMRecording {
 public:
  WebMRecording(WebMRecording&&) = default;
  WebMRecording& operator=(WebMRecording&&) = delete;
  // Waits for the recorder task, closing steps included.
  ~WebMRecording() = default;

  // The WebM pieces in order; ends when the last one has been queued or the recording failed.
  platform::Queue<std::string>& chunks() const { return state_->chunks; }

  // Waits until the recorder task has ended, closing steps included.
  void Wait() {
    if (task_.joinable()) task_.join();
  }

  // Why the recording failed (its error line has been written); empty when it did not.
  // REQUIRES: Wait() has returned.
  const platform::Error& Err() const { return state_->err; }

 private:
  friend platform::Result<WebMRecording> EncodeWebM(const platform::Context&,
                                                    const vxrclient::Holder&, std::string_view,
                                                    platform::Queue<ScreencastFrame>&,
                                                    const RecorderOptions&);
  struct State {
    platform::Queue<std::string> chunks{kChunkQueueCapacity};
    platform::Error err;  // written by the recorder task
  };
  WebMRecording() : state_(std::make_unique<State>()) {}

  std::unique_ptr<State> state_;
  std::jthread task_;  // declared last: joined before the state goes
};

// A hidden tab as a recording uses it: a session on its page with Runtime enabled, the binding
// kWebMBindingName installed, and the binding's calls subscribed to (not under the work context:
// the stream ends with the page session).
struct RecorderTab {
  std::string targetId;
  vxrclient::Holder page;
  platform::vxr::BindingCalledStream events;
};

// Opens a hidden tab on url in the browser behind browser (whose endpoint is
// browserAddress; empty for a browser on a pipe, whose tab is reached through a session on
// browser's connection), activates it (a failure there is only a warning) and sets it up for
// recording. On failure nothing stays open: the tab and the page session, when they were made,
// are closed again.
[[nodiscard]] platform::Result<RecorderTab> openRecorderTab(const platform::Context& ctx,
                                                            const vxrclient::Holder& browser,
                                                            std::string_view browserAddress,
                                                            std::string_view url = "about:blank");

// Sets up a recording in a hidden tab of the browser behind browser (whose endpoint is
// browserAddress), as openRecorderTab does, and starts the recorder task on recorderQueue.
[[nodiscard]] platform::Result<WebMRecording> EncodeWebM(
    const platform::Context& ctx, const vxrclient::Holder& browser, std::string_view browserAddress,
    platform::Queue<ScreencastFrame>& recorderQueue, const RecorderOptions& options = {});

// The recorder task's body: records the frames of recorderQueue into chunkQueue, then closes the
// tab targetId and the page session. Returns why the recording failed, after writing its error
// line; empty when it did not.
platform::Error runWebMRecorder(const platform::Context& ctx, const vxrclient::Holder& browser,
                                const std::string& targetId, vxrclient::Holder page,
                                std::string_view bindingName,
                                platform::vxr::BindingCalledStream events,
                                platform::Queue<ScreencastFrame>& recorderQueue,
                                platform::Queue<std::string>& chunkQueue,
                                const RecorderOptions& options = {});

}  // namespace tavrel::encoder::recorder

#endif  // TAVREL_ENCODER_RECORDER_WEBM_RECORDER_H_
