#include "encoder/driver.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "encoder/frames/png_frames.h"
#include "encoder/launcher.h"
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

// Waits until fd can take more bytes: a non-blocking output whose reader is slow (or has not
// started yet) is waited for, not taken for a failure.
Error waitWritable(int fd) {
  pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return platform::ErrnoError("poll", errno);
  }
  return Error();
}

Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = waitWritable(fd)) return err;
      continue;
    }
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
                const Signal& writerDone, const Signal& terminate) {
  for (;;) {
    auto next = platform::ReceiveOr(frames, {&writerDone, &terminate});
    if (!next.item) return;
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
    if (platform::WaitAny({&ended_, &terminate}) == 0) return;
    if (recording_.IsClosed() &&
        platform::WaitAny({&ended_}, platform::Clock::now() + kTerminationGrace) == 0) {
      return;
    }
    cancel();
  }

  Signal ended_;      // runEncoder returns
  Signal recording_;  // the recording has been set up
  std::jthread thread_;
};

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
  Queue<ScreencastFrame> recorderQueue(kRecorderQueueCapacity);
  platform::Result<WebMRecording> recording = EncodeWebM(ctx, *session, address, recorderQueue);
  if (!recording.ok()) return setUpFailed(recording.error());
  termination.RecordingStarted();

  Signal writerDone;
  Error writeErr;
  std::jthread writer([&] { writeErr = writeChunks(recording->chunks(), outputFd, writerDone); });
  moveFrames(splitter.frames(), recorderQueue, writerDone, terminate);
  recorderQueue.Close();
  if (writerDone.IsClosed()) dropQueuedFrames(recorderQueue);
  writer.join();  // the pieces have ended
  // The recorder's closing steps (closing its tab) need the browser session: wait for them
  // before the session closes. Each of them has its own time limit.
  recording->Wait();
  if (writeErr) {
    log::Errorf("write WebM to standard output: %v", writeErr);
    return 1;
  }
  return terminate.IsClosed() ? 1 : 0;
}

}  // namespace tavrel::encoder
