#include "encoder/driver.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "encoder/frames/png_frames.h"
#include "encoder/launcher.h"
#include "encoder/progress.h"
#include "encoder/webm/copier.h"
#include "encoder/webm/fd_output.h"
#include "encoder/webm/frame_rate.h"
#include "encoder/webm/retimer.h"
#include "encoder/webm_recorder.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "log/log.h"
#include "platform/os/console.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"

namespace tavrel::encoder {

using platform::Error;
using platform::Queue;
using platform::Signal;

namespace {

// Set-up failures are silent by default; TOLVARI_VMODULE=encoder=1 shows them.
int setUpFailed(const Error& err) {
  log::VlogErrorfSkip(0, 1, "encoder set-up failed: %v", err);
  return 1;
}

// Writes the recorder's pieces to output: as they come, or retimed onto rate when one is set.
// With frames, counts there the frames written.
Error writeOutput(Queue<std::string>& chunks, const std::optional<encoder_webm::FrameRate>& rate,
                  encoder_webm::FdOutput& output, Signal& done, std::atomic<int64_t>* frames) {
  if (rate) return encoder_webm::RetimeChunks(chunks, *rate, output, done, frames);
  Error err = encoder_webm::CopyChunks(chunks, output, done, frames);
  return err ? err.Wrap("write WebM to standard output") : err;
}

// Hands every frame that passes the header probe to the recorder, in order, until the frames
// end or termination is requested. Once the writer is done (the recording has ended or the
// output failed) nothing takes frames any more: the rest of the input is read and dropped.
void moveFrames(Queue<std::string>& frames, Queue<ScreencastFrame>& recorder,
                const Signal& writerDone, const Signal& terminate,
                std::atomic<int64_t>& framesRead) {
  bool handing = true;
  for (;;) {
    auto next = platform::ReceiveOr(frames, {&terminate});
    if (!next.item) break;
    framesRead.fetch_add(1, std::memory_order_relaxed);
    std::optional<std::string>& bytes = next.item;
    if (!handing) continue;
    platform::Result<PNGDimensions> size = getPNGDimensions(*bytes);
    if (!size.ok()) continue;
    ScreencastFrame frame{.data = std::move(*bytes),
                          .metadata = {.deviceWidth = static_cast<double>(size->width),
                                       .deviceHeight = static_cast<double>(size->height)}};
    auto sent = platform::SendOr(recorder, frame, {&writerDone, &terminate});
    if (sent.kind == platform::SendResult::kSignal && sent.signal == 1) break;
    handing = sent.kind == platform::SendResult::kSent;
  }
}

}  // namespace

int runEncoder(int inputFd, int outputFd, const Signal& terminate) {
  platform::Result<std::optional<encoder_webm::FrameRate>> rate =
      encoder_webm::FrameRateSetting(std::getenv(encoder_webm::kFrameRateVariable));
  if (!rate.ok()) {
    log::Errorf("%v", rate.error());
    return 1;
  }
  encoder_webm::FdOutput output(outputFd);
  std::atomic<int64_t> framesRead = 0;
  std::atomic<int64_t> framesWritten = 0;
  std::optional<ProgressLine> progress;  // ends before the counters go
  if (ProgressWanted(std::getenv(kProgressVariable))) {
    progress.emplace(platform::os::StderrConsole(), [&] {
      return ProgressCounts{framesRead.load(), framesWritten.load(), output.BytesWritten()};
    });
  }
  const char* attach = std::getenv("OVK_BROWSER_WS_URL");
  std::string address = attach ? attach : "";
  std::optional<LaunchedKestor> browser;  // destroyed last: killed, reaped, profile removed
  if (address.empty()) {
    platform::Result<LaunchedKestor> launched = launchPrivateHeadlessKestor();
    if (!launched.ok()) return setUpFailed(launched.error());
    browser.emplace(std::move(launched).value());
    address = browser->address();
  }
  // Torn down in reverse order: the session closes, the context is cancelled, and the browser
  // is killed last.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  platform::Result<vxrclient::Holder> session = vxrclient::NewHolder(ctx, address);
  if (!session.ok()) return setUpFailed(session.error());

  PNGFrameSplitter splitter = splitPNGFrames(inputFd);
  Queue<ScreencastFrame> recorderQueue(kRecorderQueueCapacity);
  platform::Result<WebMRecording> recording = EncodeWebM(ctx, *session, address, recorderQueue);
  if (!recording.ok()) return setUpFailed(recording.error());

  Signal writerDone;
  Error writeErr;
  std::jthread writer([&] {
    writeErr = writeOutput(recording->chunks(), *rate, output, writerDone,
                           progress ? &framesWritten : nullptr);
  });
  moveFrames(splitter.frames(), recorderQueue, writerDone, terminate, framesRead);
  recorderQueue.Close();
  writer.join();  // the pieces have ended
  // The recorder's closing steps (closing its tab) need the browser session: wait for them
  // before the session closes. Each of them has its own time limit.
  recording->Wait();
  if (writeErr) {
    log::Errorf("%v", writeErr);
    return 1;
  }
  return terminate.IsClosed() ? 1 : 0;
}

}  // namespace tavrel::encoder
