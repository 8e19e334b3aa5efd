#include "encoder/driver.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "encoder/browser/launcher.h"
#include "encoder/frames/png_frames.h"
#include "encoder/media/fd_output.h"
#include "encoder/progress.h"
#include "encoder/recorder/engine.h"
#include "encoder/webcodecs/engine.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "log/log.h"
#include "platform/os/console.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"

namespace tavrel::encoder {

using platform::Error;
using platform::Signal;

namespace {

// Set-up failures are silent by default; TOLVARI_VMODULE=encoder=1 shows them.
int setUpFailed(const Error& err) {
  log::VlogErrorfSkip(0, 1, "encoder set-up failed: %v", err);
  return 1;
}

// Cancels the work context as soon as termination is requested, in every phase: the launch
// wait, the dial, the set-up calls and the frame calls end at once. The recording so far is still
// completed: the recorder's closing steps and the page's data do not depend on the work context.
class TerminationWatch {
 public:
  TerminationWatch(const Signal& terminate, const platform::Canceler& cancel)
      : thread_([this, &terminate, &cancel] {
          if (!platform::WaitAny({&ended_, &terminate}).Signalled(ended_)) cancel();
        }) {}
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;
  ~TerminationWatch() { ended_.Close(); }  // thread_, destroyed next, then joins

 private:
  Signal ended_;  // runEncoder returns
  std::jthread thread_;
};

// The browser-level session: over a WebSocket to address, or, without an address, over the pipe
// of a private browser launched into browser. The recorder reaches the tab of a browser on a pipe
// through a session on this one connection.
platform::Result<vxrclient::Holder> openBrowserSession(
    const platform::Context& ctx, const std::string& address,
    std::optional<browser::LaunchedKestor>& browser) {
  if (!address.empty()) return vxrclient::NewHolder(ctx, address);
  platform::Result<browser::LaunchedKestor> launched = browser::launchPrivateHeadlessKestor(ctx);
  if (!launched.ok()) return launched.error();
  browser.emplace(std::move(launched).value());
  return vxrclient::NewHolderOn(browser->TakeConnection());
}

// Shows every frame that an engine skips, at verbosity 1.
class ShowSkipped : public engine::SkipReport {
 public:
  void Skipped(int64_t number) override {
    log::VlogWarnfSkip(0, 1, "webm recorder: frame %d does not decode or has no size; skipped",
                       number);
  }
};

// The exit status of a run that came to outcome, after its error line when it still needs one.
int statusOf(const engine::Outcome& outcome) {
  switch (outcome.kind) {
    case engine::Outcome::Kind::kDone:
      return 0;
    case engine::Outcome::Kind::kSetUpFailed:
      return setUpFailed(outcome.err);
    case engine::Outcome::Kind::kFailedReported:
      return 1;
    case engine::Outcome::Kind::kFailed:
      log::Errorf("%v", outcome.err);
      return 1;
  }
  return 1;
}

}  // namespace

int runEncoder(int inputFd, int outputFd, const Signal& terminate) {
  platform::Result<Settings> settings =
      ReadSettings(std::getenv, std::thread::hardware_concurrency());
  if (!settings.ok()) {
    log::Errorf("%v", settings.error());
    return 1;
  }
  engine::Engine engine =
      settings->engine == Engine::kWebCodecs ? webcodecs::Encode : recorder::Encode;
  return runEngine(engine, *settings, inputFd, outputFd, terminate);
}

int runEngine(engine::Engine engine, const Settings& settings, int inputFd, int outputFd,
              const Signal& terminate) {
  media::FdOutput output(outputFd);
  engine::Counters counters;
  std::optional<ProgressLine> progress;  // ends before the counters go
  if (settings.progress) {
    progress.emplace(platform::os::StderrConsole(), [&] {
      return ProgressCounts{counters.framesRead.load(), counters.framesWritten.load(),
                            output.BytesWritten()};
    });
  }
  // Torn down in reverse order: the session closes, the context is cancelled, and the browser
  // is killed last.
  std::optional<browser::LaunchedKestor> browser;
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  TerminationWatch termination(terminate, cancel);
  platform::Result<vxrclient::Holder> session =
      openBrowserSession(ctx, settings.browserAddress, browser);
  if (!session.ok()) return setUpFailed(session.error());

  ShowSkipped skipped;
  frames::PNGFrameSplitter splitter = frames::splitPNGFrames(inputFd);
  const engine::Job job{.ctx = ctx,
                        .browser = *session,
                        .browserAddress = settings.browserAddress,
                        .frames = splitter.frames(),
                        .settings = settings.encoding,
                        .output = output,
                        .terminate = terminate,
                        .counters = counters,
                        .countWritten = progress.has_value(),
                        .skipped = skipped};
  if (int status = statusOf(engine(job))) return status;
  if (!terminate.IsClosed() && splitter.Err()) {  // the frames have ended
    log::Errorf("read standard input: %v", splitter.Err());
    return 1;
  }
  return terminate.IsClosed() ? 1 : 0;
}

}  // namespace tavrel::encoder
