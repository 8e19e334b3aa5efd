#include "encoder/driver.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "encoder/frames/png_frames.h"
#include "encoder/launcher.h"
#include "encoder/progress.h"
#include "encoder/webcodecs/settings.h"
#include "encoder/webcodecs_engine.h"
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

// Takes back the frames that the recorder has not taken yet: once the output has failed or the
// recording has ended, nothing of theirs would reach the output, and the recorder then stops at
// once. REQUIRES: the queue is closed.
void dropQueuedFrames(Queue<ScreencastFrame>& recorder) {
  while (platform::ReceiveOr(recorder, {}, platform::Clock::now()).item) {
  }
}

// Hands every frame that passes the header probe to the recorder, in order, until the frames
// end, termination is requested or the writer is done (the recording has ended, the browser is
// gone, or the output failed). From then on nothing would take the frames, so the rest of the
// input is left unread.
void moveFrames(Queue<std::string>& frames, Queue<ScreencastFrame>& recorder,
                const Signal& writerDone, const Signal& terminate,
                std::atomic<int64_t>& framesRead) {
  for (;;) {
    auto next = platform::ReceiveOr(frames, {&writerDone, &terminate});
    if (!next.item) return;
    framesRead.fetch_add(1, std::memory_order_relaxed);
    platform::Result<PNGDimensions> size = getPNGDimensions(*next.item);
    if (!size.ok()) continue;
    ScreencastFrame frame{.data = std::move(*next.item),
                          .metadata = {.deviceWidth = static_cast<double>(size->width),
                                       .deviceHeight = static_cast<double>(size->height)}};
    auto sent = platform::SendOr(recorder, frame, {&writerDone, &terminate});
    if (sent.kind != platform::SendResult::kSent) return;
  }
}

// Cancels the work context when termination is requested. During set-up that happens at once, so
// that the launch wait, the dial and the set-up calls end. Once the recording runs it happens
// kTerminationGrace later, unless the run has ended by then: the recorder's event stream lives
// under the work context, and a browser that still answers completes the recording within that
// time, while a call that waits on one that no longer answers ends after it.
class TerminationWatch {
 public:
  TerminationWatch(const Signal& terminate, const platform::Canceler& cancel)
      : thread_([this, &terminate, &cancel] { watch(terminate, cancel); }) {}
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;
  ~TerminationWatch() { ended_.Close(); }  // thread_, destroyed next, then joins

  void RecordingStarted() { recording_.Close(); }

 private:
  void watch(const Signal& terminate, const platform::Canceler& cancel) {
    if (platform::WaitAny({&ended_, &terminate}).Signalled(ended_)) return;
    if (recording_.IsClosed() &&
        platform::WaitAny({&ended_}, platform::Clock::now() + kTerminationGrace).Signalled(ended_)) {
      return;
    }
    cancel();
  }

  Signal ended_;      // runEncoder returns
  Signal recording_;  // the recording has been set up
  std::jthread thread_;
};

struct EngineChoice {
  encoder_webcodecs::Engine engine;
  std::optional<encoder_webm::FrameRate> rate;  // none: the recorder's own times
  int parallel;
  std::optional<int64_t> bitrate;
};

// The engine's settings; nullopt (after one error line) when one is invalid.
std::optional<EngineChoice> engineChoice() {
  auto rate = encoder_webm::FrameRateSetting(std::getenv(encoder_webm::kFrameRateVariable));
  auto engine = encoder_webcodecs::EngineSetting(std::getenv(encoder_webcodecs::kEngineVariable));
  auto parallel = encoder_webcodecs::ParallelSetting(
      std::getenv(encoder_webcodecs::kParallelVariable), std::thread::hardware_concurrency());
  auto bitrate =
      encoder_webcodecs::BitrateSetting(std::getenv(encoder_webcodecs::kBitrateVariable));
  for (const Error& err :
       {rate.ok() ? Error() : rate.error(), engine.ok() ? Error() : engine.error(),
        parallel.ok() ? Error() : parallel.error(), bitrate.ok() ? Error() : bitrate.error()}) {
    if (err) {
      log::Errorf("%v", err);
      return std::nullopt;
    }
  }
  return EngineChoice{*engine, *rate, *parallel, *bitrate};
}

// The browser-level session: over a WebSocket to address, or, without an address, over the pipe
// of a private browser launched into browser. The recorder reaches the tab of a browser on a pipe
// through a session on this one connection.
platform::Result<vxrclient::Holder> openBrowserSession(const platform::Context& ctx,
                                                       const std::string& address,
                                                       std::optional<LaunchedKestor>& browser) {
  if (!address.empty()) return vxrclient::NewHolder(ctx, address);
  platform::Result<LaunchedKestor> launched = launchPrivateHeadlessKestor(ctx);
  if (!launched.ok()) return launched.error();
  browser.emplace(std::move(launched).value());
  return vxrclient::NewHolderOn(browser->TakeConnection());
}

}  // namespace

int runEncoder(int inputFd, int outputFd, const Signal& terminate) {
  std::optional<EngineChoice> choice = engineChoice();
  if (!choice) return 1;
  const std::optional<encoder_webm::FrameRate>& rate = choice->rate;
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
  // Torn down in reverse order: the session closes, the context is cancelled, and the browser
  // is killed last.
  std::optional<LaunchedKestor> browser;
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  TerminationWatch termination(terminate, cancel);
  platform::Result<vxrclient::Holder> session = openBrowserSession(ctx, address, browser);
  if (!session.ok()) return setUpFailed(session.error());

  PNGFrameSplitter splitter = splitPNGFrames(inputFd);
  if (choice->engine == encoder_webcodecs::Engine::kWebCodecs) {
    WebCodecsOptions options{.rate = rate.value_or(encoder_webm::FrameRate{30, 1}),
                             .encoders = choice->parallel,
                             .bitrate = choice->bitrate};
    Error err = runWebCodecs(ctx, *session, address, splitter.frames(), options, output, terminate,
                             {framesRead, framesWritten}, [&] { termination.RecordingStarted(); });
    if (err) {
      log::Errorf("%v", err);
      return 1;
    }
    if (!terminate.IsClosed() && splitter.Err()) {
      log::Errorf("read standard input: %v", splitter.Err());
      return 1;
    }
    return terminate.IsClosed() ? 1 : 0;
  }
  Queue<ScreencastFrame> recorderQueue(kRecorderQueueCapacity);
  RecorderOptions recorderOptions;
  recorderOptions.videoBitsPerSecond = choice->bitrate.value_or(0);
  platform::Result<WebMRecording> recording =
      EncodeWebM(ctx, *session, address, recorderQueue, recorderOptions);
  if (!recording.ok()) return setUpFailed(recording.error());
  termination.RecordingStarted();

  Signal writerDone;
  Error writeErr;
  std::jthread writer([&] {
    writeErr = writeOutput(recording->chunks(), rate, output, writerDone,
                           progress ? &framesWritten : nullptr);
  });
  moveFrames(splitter.frames(), recorderQueue, writerDone, terminate, framesRead);
  recorderQueue.Close();
  if (writerDone.IsClosed()) dropQueuedFrames(recorderQueue);
  writer.join();  // the pieces have ended
  // The recorder's closing steps (closing its tab) need the browser session: wait for them
  // before the session closes. Each of them has its own time limit.
  recording->Wait();
  if (writeErr) {
    log::Errorf("%v", writeErr);
    return 1;
  }
  if (recording->Err()) return 1;  // its error line is written
  if (!terminate.IsClosed() && splitter.Err()) {  // the frames have ended
    log::Errorf("read standard input: %v", splitter.Err());
    return 1;
  }
  return terminate.IsClosed() ? 1 : 0;
}

}  // namespace tavrel::encoder
