#include "encoder/driver.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "encoder/browser/launcher.h"
#include "encoder/frames/png_frames.h"
#include "encoder/input_count.h"
#include "encoder/inputs.h"
#include "encoder/program_output.h"
#include "encoder/progress.h"
#include "encoder/recorder/engine.h"
#include "encoder/skips.h"
#include "encoder/webcodecs/engine.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "log/log.h"
#include "platform/guarded.h"
#include "platform/os/console.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"

namespace tavrel::encoder {

using platform::Error;
using platform::Signal;

namespace {

// Cancels the work context as soon as termination is requested, in every phase: the launch
// wait, the dial, the set-up calls and the frame calls end at once. The recording so far is still
// completed: the recorder's closing steps and the page's data do not depend on the work context.
class TerminationWatch {
 public:
  TerminationWatch(const Signal& terminate, const platform::Canceler& cancel)
      : thread_(platform::Guarded([this, &terminate, &cancel] {
          if (!platform::WaitAny({&ended_, &terminate}).Signalled(ended_)) cancel();
        })) {}
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;
  ~TerminationWatch() { ended_.Close(); }  // thread_, destroyed next, then joins

 private:
  Signal ended_;  // runEncoder returns
  std::jthread thread_;
};

// How a run reports a set-up failure: silently, apart from the line at encoder=1 verbosity, or,
// for a person, in words as well.
class SetUpReport {
 public:
  SetUpReport(const Invocation& run, const Streams& streams, const Signal& terminate)
      : run_(run), inWords_(run.forPeople || streams.stderrTerminal), terminate_(terminate) {}

  int Failed(const SetUpFailure& failure) const {
    // Asked to stop, the run did not fail to set up: its status says so.
    if (inWords_ && !terminate_.IsClosed()) {
      log::Errorf("%s", DescribeSetUpFailure(failure, run_.names));
    }
    log::VlogErrorfSkip(0, 1, "encoder set-up failed: %v", failure.err);
    return 1;
  }

 private:
  const Invocation& run_;
  const bool inWords_;
  const Signal& terminate_;
};

// The browser-level session: over a WebSocket to the settings' address, or, without one, over
// the pipe of a private browser launched into browser. The recorder reaches the tab of a browser
// on a pipe through a session on this one connection.
platform::Result<vxrclient::Holder> openBrowserSession(
    const platform::Context& ctx, const Settings& settings,
    std::optional<browser::LaunchedKestor>& browser, SetUpFailure& failure) {
  if (!settings.browserAddress.empty()) {
    failure.stage = SetUpFailure::Stage::kAttach;
    failure.address = settings.browserAddress;
    return vxrclient::NewHolder(ctx, settings.browserAddress);
  }
  failure.stage = SetUpFailure::Stage::kLaunch;
  failure.browserNamed = !settings.browserPath.empty();
  platform::Result<browser::LaunchedKestor> launched =
      browser::launchPrivateHeadlessKestor(ctx, {}, settings.browserPath, &failure.launch);
  if (!launched.ok()) return launched.error();
  browser.emplace(std::move(launched).value());
  return vxrclient::NewHolderOn(browser->TakeConnection());
}

// The exit status of a run that came to outcome, after its error line when it still needs one.
int statusOf(const engine::Outcome& outcome, const SetUpReport& setUp) {
  switch (outcome.kind) {
    case engine::Outcome::Kind::kDone:
      return 0;
    case engine::Outcome::Kind::kSetUpFailed:
      return setUp.Failed({.stage = SetUpFailure::Stage::kEngine, .err = outcome.err});
    case engine::Outcome::Kind::kFailedReported:
      return 1;
    case engine::Outcome::Kind::kFailed:
      log::Errorf("%v", outcome.err);
      return 1;
  }
  return 1;
}

// What the input is called in messages.
std::string inputName(const std::vector<std::string>& inputs) {
  if (inputs.empty() || (inputs.size() == 1 && inputs[0] == "-")) return "standard input";
  return inputs.size() == 1 ? inputs[0] : "the input";
}

// Reports why the input could not be read to its end, once the frames have ended.
bool readFailed(const InputStream& input, const frames::PNGFrameSplitter& splitter,
                const std::vector<std::string>& inputs) {
  if (Error err = input.Err()) {
    log::Errorf("%v", err);
    return true;
  }
  if (Error err = splitter.Err()) {
    log::Errorf("read %s: %v", inputName(inputs), err);
    return true;
  }
  return false;
}

// Reports the images skipped, and fails (1) when the input held bytes but no image could be
// encoded; status is the run's so far.
int reportSkips(int status, const SkipCounts& skipped, int64_t images, uint64_t bytesRead) {
  const bool nothingEncoded = status == 0 && bytesRead > 0 && skipped.Total() == images;
  if (nothingEncoded && skipped.withoutHeader == images) {
    log::Errorf("no PNG image in the input (%d bytes read)", bytesRead);
    return 1;
  }
  if (nothingEncoded) {
    log::Errorf("no image could be encoded: %s", SkipSummary(skipped, images));
    return 1;
  }
  if (skipped.Total() > 0) log::Warnf("%s", SkipSummary(skipped, images));
  return status;
}

constexpr char kOutputIsATerminal[] =
    "standard output is a terminal; redirect it (> out.webm) or use -o FILE";
constexpr char kTerminated[] =
    "stopped by a termination signal; the output holds the frames encoded until then";

}  // namespace

int runEncoder(const Invocation& run, const Streams& streams, const Signal& terminate) {
  engine::Engine engine =
      run.settings.engine == Engine::kWebCodecs ? webcodecs::Encode : recorder::Encode;
  return runEngine(engine, run, streams, terminate);
}

int runEngine(engine::Engine engine, const Invocation& run, const Streams& streams,
              const Signal& terminate) {
  // Video on a terminal is never a usable file, and garbles the terminal.
  if (run.outputPath.empty() && ::isatty(streams.out) == 1) {
    log::Errorf("%s", kOutputIsATerminal);
    return 1;
  }
  const bool readsStandardInput =
      run.inputs.empty() || std::ranges::find(run.inputs, "-") != run.inputs.end();
  if (run.hints && readsStandardInput && streams.stderrTerminal && ::isatty(streams.in) == 1) {
    log::Output(1, 0, 'I', "reading PNG images from standard input (Ctrl-D ends)", {});
  }
  platform::Result<InputStream> input = InputStream::Open(run.inputs, streams.in);
  if (!input.ok()) {
    log::Errorf("%v", input.error());
    return 1;
  }
  ProgramOutput output =
      run.outputPath.empty() ? ProgramOutput(streams.out) : ProgramOutput(run.outputPath);
  engine::Counters counters;
  std::optional<ProgressLine> progress;  // ends before the counters go
  if (run.settings.progress) {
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
  const SetUpReport setUp(run, streams, terminate);
  // The input is read, and counted when it can be, while the browser starts.
  const std::optional<media::FrameRange>& part = run.settings.encoding.part;
  frames::SplitOptions split{.markDropped = true,
                             .first = part ? part->first : 0,
                             .count = part ? std::optional(part->count) : std::nullopt};
  InputCount count(run.inputs, streams.in, split);
  split.total = count.AtTheEnd();
  frames::PNGFrameSplitter splitter = frames::splitPNGFrames(input->fd(), split);
  SetUpFailure failure;
  platform::Result<vxrclient::Holder> session =
      openBrowserSession(ctx, run.settings, browser, failure);
  if (!session.ok()) {
    failure.err = session.error();
    return setUp.Failed(failure);
  }

  const std::string outputName = run.outputPath.empty() ? "standard output" : run.outputPath;
  ImageFiles imageFiles(run.inputs);
  SkipTally skipped([&splitter] { return splitter.CutOff(); }, part ? part->first : 0,
                    [&imageFiles](int64_t frame) { return imageFiles.FileOf(frame); });
  const engine::Job job{.ctx = ctx,
                        .browser = *session,
                        .browserAddress = run.settings.browserAddress,
                        .frames = splitter.frames(),
                        .framesCounted = count.Frames(),
                        .countedAhead = count.Ahead(),
                        .settings = run.settings.encoding,
                        .output = output,
                        .outputName = outputName,
                        .terminate = terminate,
                        .counters = counters,
                        .countWritten = progress.has_value(),
                        .skipped = skipped};
  const engine::Outcome outcome = engine(job);
  // What failed once termination was asked for (the browser is gone by then) is its consequence.
  if (terminate.IsClosed()) {
    if (run.forPeople || streams.stderrTerminal) log::Errorf("%s", kTerminated);
    return 1;
  }
  int status = statusOf(outcome, setUp);
  if (status == 0 && readFailed(*input, splitter, run.inputs)) status = 1;
  if (status == 0 && part && splitter.Found() <= part->first) {
    log::Errorf("frames %s: %s has only %d frames", media::FrameRangeText(*part),
                inputName(run.inputs), splitter.Found());
    return 1;
  }
  status = reportSkips(status, skipped.counts(), counters.framesRead.load(), splitter.BytesRead());
  if (status != 0) return status;
  if (Error err = output.Complete()) {
    log::Errorf("%v", err);
    return 1;
  }
  return 0;
}

}  // namespace tavrel::encoder
