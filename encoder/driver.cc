#include "encoder/driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "encoder/launcher.h"
#include "encoder/frames/png_frames.h"
#include "encoder/webm_recorder.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "log/log.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/syserror.h"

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

Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::ErrnoError("write", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Writes every WebM piece to fd in order and closes done when the pieces end or a write fails.
// After a failure the remaining pieces are read and dropped, so that the recorder never waits
// for room. Returns the write error.
Error writeChunks(Queue<std::string>& chunks, int fd, Signal& done) {
  Error err;
  while (std::optional<std::string> chunk = chunks.Receive()) {
    if (err) continue;
    err = writeAll(fd, *chunk);
    if (err) done.Close();
  }
  done.Close();
  return err;
}

// Hands every frame that passes the header probe to the recorder, in order, until the frames
// end or termination is requested. Once the writer is done (the recording has ended or the
// output failed) nothing takes frames any more: the rest of the input is read and dropped.
void moveFrames(Queue<std::string>& frames, Queue<ScreencastFrame>& recorder,
                const Signal& writerDone, const Signal& terminate) {
  bool handing = true;
  for (;;) {
    auto next = platform::ReceiveOr(frames, {&terminate});
    if (!next.item) break;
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
  std::jthread writer([&] { writeErr = writeChunks(recording->chunks(), outputFd, writerDone); });
  moveFrames(splitter.frames(), recorderQueue, writerDone, terminate);
  recorderQueue.Close();
  writer.join();  // the pieces have ended
  // The recorder's closing steps (closing its tab) need the browser session: wait for them
  // before the session closes. Each of them has its own time limit.
  recording->Wait();
  if (writeErr) {
    log::Errorf("write WebM to standard output: %v", writeErr);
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
