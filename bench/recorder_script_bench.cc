// Frames through the recorder script in a hidden tab of the real browser, as the encoder pushes
// them: each iteration is one addFrame call that waits for room in the page. After the run the
// recording is completed and ffprobe counts its frames ("frames_out", which must equal the
// iterations). "Transport" makes the same calls on an object whose addFrame only returns, which
// is what the connection allows without the page's drawing and recording. Frames are ffmpeg's
// moving test pattern. Starts its own Chromium.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "encoder/recorder/recorder_script.h"
#include "encoder/recorder/webm_recorder.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/os/file.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/vxr/client.h"
#include "tests/support/browser_process.h"
#include "tests/support/die.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

namespace vxr = platform::vxr;
using platform::Context;

constexpr int kFrames = 300;

// A hidden tab with the binding, set up by the encoder's own openRecorderTab.
struct Page {
  vxrclient::Holder top;  // kept open: the tab goes with it
  encoder::recorder::RecorderTab tab;
  vxr::RuntimeDomain runtime() const { return tab.page.Client().Runtime(); }
};

Page openPage(const std::string& browserURL) {
  const Context bg = Context::Background();
  auto top = vxrclient::NewHolder(bg, browserURL);
  if (!top.ok()) testsupport::Die("connect", top.error());
  auto tab = encoder::recorder::openRecorderTab(bg, *top, browserURL);
  if (!tab.ok()) testsupport::Die("open the recorder tab", tab.error());
  return Page{std::move(*top), std::move(*tab)};
}

// Frame images as JSON string arguments (data URLs in double quotes).
std::vector<std::string> patternFrames(int width, int height) {
  std::vector<std::string> args;
  for (const std::string& png : testsupport::TestFrames(60, width, height)) {
    args.push_back("\"data:image/png;base64," + platform::base64::Encode(png) + "\"");
  }
  return args;
}

// The frames in the recording that the page sends up to its final message, as ffprobe counts.
int recordedFrames(Page& page) {
  std::string webm;
  for (bool done = false; !done;) {
    auto event = page.tab.events.Recv();
    if (!event.ok()) testsupport::Die("receive", event.error());
    auto message = encoder::recorder::decodeWebMMessage(event->payload);
    if (!message.ok()) testsupport::Die("decode", message.error());
    auto data = platform::base64::Decode(message->data);
    if (!data.ok()) testsupport::Die("decode", data.error());
    webm += *data;
    done = message->done;
  }
  auto dir = platform::os::TempDir::Make(platform::os::DefaultTempDir(), "recorder-bench-");
  if (!dir.ok()) testsupport::Die("temporary directory", dir.error());
  testsupport::WriteFile(dir->path() + "/out.webm", webm);
  return std::atoi(testsupport::ProbeVideo(dir->path() + "/out.webm")["nb_read_frames"].c_str());
}

// The object to call addFrame on: the recorder's controller, or one whose addFrame only returns.
std::string install(Page& page, int width, int height, bool record) {
  const Context bg = Context::Background();
  if (record) {
    auto controller = encoder::recorder::initRecorderJS(
        bg, page.tab.page, encoder::recorder::kWebMBindingName, width, height);
    if (!controller.ok()) testsupport::Die("install", controller.error());
    return *controller;
  }
  auto object = page.runtime().Evaluate(bg, {.expression = "({addFrame() {}})"});
  if (!object.ok() || !object->result.objectId) testsupport::Die("install", object.error());
  return *object->result.objectId;
}

void pushFrames(benchmark::State& state, Page& page, const std::vector<std::string>& frames,
                int width, int height, bool record) {
  const Context bg = Context::Background();
  const std::string object = install(page, width, height, record);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string& frame = frames[state.iterations() % frames.size()];
    auto reply = page.runtime().CallFunctionOn(
        bg, {.functionDeclaration = std::string(encoder::recorder::kAddFrameDeclaration),
             .objectId = object,
             .arguments = {{frame}},
             .awaitPromise = true});
    if (!reply.ok()) testsupport::Die("add frame", reply.error());
    bytes += frame.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (!record) return;
  auto stopped = page.runtime().CallFunctionOn(
      bg, {.functionDeclaration = std::string(encoder::recorder::kStopDeclaration),
           .objectId = object});
  if (!stopped.ok()) testsupport::Die("stop", stopped.error());
  state.counters["frames_out"] = recordedFrames(page);
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  using namespace tavrel;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto browser = testsupport::BrowserProcess::Start();
  if (!browser.ok()) testsupport::Die("start the browser", browser.error());
  Page page = openPage((*browser)->BrowserURL());

  std::deque<std::vector<std::string>> frames;  // one set per size, kept for the runs
  for (const auto& [width, height] : {std::pair{640, 360}, std::pair{1280, 720}}) {
    frames.push_back(patternFrames(width, height));
    for (const bool record : {true, false}) {
      const std::string name =
          platform::Sprintf("%s/%dx%d", record ? "Recorder" : "Transport", width, height);
      benchmark::RegisterBenchmark(name.c_str(), pushFrames, std::ref(page),
                                   std::cref(frames.back()), width, height, record)
          ->Iterations(kFrames)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
