// The WebM recorder pipeline: frames in, WebM bytes out, through a hidden browser tab.
//
// EncodeWebM opens a hidden tab and a session on it, installs the binding through which the page
// sends its data, and starts the recorder task. That task installs the recorder script at the
// first frame, hands every frame to the page, and turns the page's binding calls into WebM
// pieces on the chunk queue, whose concatenation is the WebM file. At the end of the frames it
// stops the page's recorder, waits a bounded time for the last piece and closes the tab.
//
// The recorder task reads the recorder queue and uses the browser session from its own thread;
// both must outlive the WebMRecording.
#ifndef TAVREL_ENCODER_WEBM_RECORDER_H_
#define TAVREL_ENCODER_WEBM_RECORDER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "encoder/recorder_script.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/vxr/client.h"

namespace tavrel::encoder {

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

// Time limits of the closing steps.
inline constexpr std::chrono::seconds kStopTimeout{5};
inline constexpr std::chrono::seconds kFinalChunkTimeout{5};
inline constexpr std::chrono::seconds kCloseTabTimeout{5};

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
  platform::Queue<std::string>& chunks() const { return *chunks_; }

  // Waits until the recorder task has ended, closing steps included.
  void Wait() {
    if (task_.joinable()) task_.join();
  }

 private:
  friend platform::Result<WebMRecording> EncodeWebM(const platform::Context&,
                                                    const vxrclient::Holder&, std::string_view,
                                                    platform::Queue<ScreencastFrame>&, int64_t);
  WebMRecording() : chunks_(std::make_unique<platform::Queue<std::string>>(kChunkQueueCapacity)) {}

  std::unique_ptr<platform::Queue<std::string>> chunks_;
  std::jthread task_;  // declared last: joined before the queue goes
};

// A hidden tab as a recording uses it: a session on its page with Runtime enabled, the binding
// kWebMBindingName installed, and the binding's calls subscribed to.
struct RecorderTab {
  std::string targetId;
  vxrclient::Holder page;
  platform::vxr::BindingCalledStream events;
};

// Opens a hidden tab on url in the browser behind browser (whose endpoint is
// browserAddress), activates it (a failure there is only a warning) and sets it up for
// recording. On failure nothing stays open: the tab and the page session, when they were made,
// are closed again.
[[nodiscard]] platform::Result<RecorderTab> openRecorderTab(const platform::Context& ctx,
                                                            const vxrclient::Holder& browser,
                                                            std::string_view browserAddress,
                                                            std::string_view url = "about:blank");

// Sets up a recording in a hidden tab of the browser behind browser (whose endpoint is
// browserAddress), as openRecorderTab does, and starts the recorder task on recorderQueue, at
// videoBitsPerSecond (0: the recorder's choice).
[[nodiscard]] platform::Result<WebMRecording> EncodeWebM(
    const platform::Context& ctx, const vxrclient::Holder& browser, std::string_view browserAddress,
    platform::Queue<ScreencastFrame>& recorderQueue, int64_t videoBitsPerSecond = 0);

// The recorder task's body: records the frames of recorderQueue into chunkQueue, then closes the
// tab targetId and the page session.
void runWebMRecorder(const platform::Context& ctx, const vxrclient::Holder& browser,
                     const std::string& targetId, vxrclient::Holder page,
                     std::string_view bindingName, platform::vxr::BindingCalledStream events,
                     platform::Queue<ScreencastFrame>& recorderQueue,
                     platform::Queue<std::string>& chunkQueue, int64_t videoBitsPerSecond = 0);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_WEBM_RECORDER_H_
