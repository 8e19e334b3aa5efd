// Frames per second and memory of the WebM recorder pipeline against the real browser.
//
// "Pipeline" feeds frames into EncodeWebM's recorder queue from a thread, as fast as the recorder
// takes them, and is timed from the first frame offered to the end of the chunk queue.
// "FromMemory" gives the same frames to the same recorder script in a page that already holds
// them as data URLs: one call in the page awaits addFrame for each, stops the recorder and waits
// for its last message, timed in the page. The pair shows what the way from this process into
// the page costs. ffprobe counts the frames of every recording ("frames_out").
// "Memory" runs the pipeline with 250 and 1000 frames of 1280x720 and keeps the peaks of the
// growth of this process's resident set (its high-water mark, reset before the run) and of the
// browser's proportional set size summed over every process of its profile, sampled every 50 ms.
// Tables at the end set the figures side by side with the ratios pipeline/from-memory and
// 1000/250. Frames are ffmpeg's moving test pattern, 300 distinct ones per size, repeated for
// longer runs. Every run starts a Chromium of its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "encoder/recorder/recorder_script.h"
#include "encoder/recorder/webm_recorder.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/os/file.h"
#include "platform/sync/chan.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/vxr/client.h"
#include "tests/support/browser_process.h"
#include "tests/support/die.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

using platform::Clock;
using platform::Context;

constexpr int kDistinctFrames = 300;
constexpr int kSpeedFrames = 300;
constexpr int kMemoryFrames[] = {250, 1000};
constexpr auto kSampleInterval = std::chrono::milliseconds(50);

struct Size {
  int width;
  int height;
  std::string Name() const { return platform::Sprintf("%dx%d", width, height); }
};

// --- Memory figures from /proc, in KiB.

// The number after "name:" in a /proc text of "Name: value [kB]" lines; 0 when absent.
int64_t procField(std::string_view text, std::string_view name) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(name) && line.substr(name.size()).starts_with(':')) {
      return std::atoll(std::string(line.substr(name.size() + 1)).c_str());
    }
    at = end + 1;
  }
  return 0;
}

std::string readProc(const std::string& path) {
  auto text = platform::os::ReadFile(path);
  return text.ok() ? *text : "";  // the process may have ended meanwhile
}

// The directories /proc/<pid> of all processes.
std::vector<std::string> processDirs() {
  std::vector<std::string> dirs;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) dirs.push_back(entry.path());
  }
  return dirs;
}

// The browser's profile argument "--user-data-dir=<dir>", read from the command line of this
// process's child that has one. Every process of the browser carries it.
std::string browserProfileArg() {
  constexpr std::string_view kProfile = "--user-data-dir=";
  for (const std::string& dir : processDirs()) {
    if (procField(readProc(dir + "/status"), "PPid") != getpid()) continue;
    const std::string cmdline = readProc(dir + "/cmdline");
    if (const size_t at = cmdline.find(kProfile); at != std::string::npos) {
      return cmdline.substr(at, cmdline.find_first_of(std::string_view("\0 ", 2), at) - at);
    }
  }
  testsupport::Die("find the browser's profile", platform::Error::New("no child process has one"));
}

// Whether the command line has arg as a whole argument. The browser's helpers rewrite theirs
// into one text with spaces between the arguments.
bool hasArgument(std::string_view cmdline, std::string_view arg) {
  for (size_t at = cmdline.find(arg); at != std::string_view::npos;
       at = cmdline.find(arg, at + 1)) {
    const size_t end = at + arg.size();
    if (end == cmdline.size() || cmdline[end] == '\0' || cmdline[end] == ' ') return true;
  }
  return false;
}

// Memory of the browser, in KiB: the proportional set size summed over its processes, and the
// part of it in anonymous and shared-memory pages. Only the browser's own processes share those;
// file pages are split with every other program that maps the same files, so that part moves as
// other browsers on the machine come and go.
struct BrowserFigures {
  int64_t pss = 0;
  int64_t anon = 0;
};

BrowserFigures browserFigures(const std::string& profileArg) {
  BrowserFigures sum;
  for (const std::string& dir : processDirs()) {
    if (!hasArgument(readProc(dir + "/cmdline"), profileArg)) continue;
    const std::string rollup = readProc(dir + "/smaps_rollup");
    sum.pss += procField(rollup, "Pss");
    sum.anon += procField(rollup, "Pss_Anon") + procField(rollup, "Pss_Shmem");
  }
  return sum;
}

// Samples the browser's memory from construction to Finish: once at once, then every
// kSampleInterval on a thread of its own.
class BrowserSampler {
 public:
  explicit BrowserSampler(std::string profileArg)
      : profileArg_(std::move(profileArg)), before_(browserFigures(profileArg_)), peak_(before_) {
    sampler_ = std::jthread([this] {
      while (platform::WaitAny({&stop_}, Clock::now() + kSampleInterval).kind ==
             platform::WaitResult::kDeadline) {
        const BrowserFigures now = browserFigures(profileArg_);
        peak_.pss = std::max(peak_.pss, now.pss);
        peak_.anon = std::max(peak_.anon, now.anon);
      }
    });
  }
  ~BrowserSampler() { stop_.Close(); }

  const BrowserFigures& Before() const { return before_; }
  // Ends the sampling and returns the largest figures seen, each on its own.
  BrowserFigures Finish() {
    stop_.Close();
    sampler_ = {};  // joins
    return peak_;
  }

 private:
  const std::string profileArg_;
  const BrowserFigures before_;
  BrowserFigures peak_;  // written by the sampler until Finish
  platform::Signal stop_;
  std::jthread sampler_;  // declared last: joined before the rest goes
};

// Sets this process's resident set high-water mark to its current resident set.
void resetPeakRSS() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  if (!clear)
    testsupport::Die("reset the peak resident set", platform::Error::New("/proc/self/clear_refs"));
}

int64_t selfStatus(std::string_view field) {
  return procField(readProc("/proc/self/status"), field);
}

// --- Recordings.

struct Browser {
  std::unique_ptr<testsupport::BrowserProcess> process;
  vxrclient::Holder session;  // on the browser-level endpoint
  std::string profileArg;
};

Browser startBrowser() {
  auto process = testsupport::BrowserProcess::Start();
  if (!process.ok()) testsupport::Die("start the browser", process.error());
  auto session = vxrclient::NewHolder(Context::Background(), (*process)->BrowserURL());
  if (!session.ok()) testsupport::Die("connect", session.error());
  return {std::move(process).value(), std::move(session).value(), browserProfileArg()};
}

struct Recording {
  double seconds = 0;
  int frames = 0;  // as ffprobe counts them
};

// The frames in the WebM file at path, as ffprobe counts them.
int probedFrames(const std::string& path) {
  return std::atoi(testsupport::ProbeVideo(path)["nb_read_frames"].c_str());
}

// A file for a recording in a private temporary directory.
class OutputFile {
 public:
  OutputFile() {
    auto dir = platform::os::TempDir::Make(platform::os::DefaultTempDir(), "webm-bench-");
    if (!dir.ok()) testsupport::Die("temporary directory", dir.error());
    dir_ = std::make_unique<platform::os::TempDir>(std::move(dir).value());
  }
  std::string path() const { return dir_->path() + "/out.webm"; }

 private:
  std::unique_ptr<platform::os::TempDir> dir_;
};

// Records count frames, taken from frames in turn, through EncodeWebM. The pieces go to a file
// as they come, as the encoder writes them out, so that this process holds no recording.
Recording recordPipeline(const Browser& browser, const std::vector<std::string>& frames, int count,
                         Size size) {
  const Context bg = Context::Background();
  platform::Queue<encoder::recorder::ScreencastFrame> queue(
      encoder::recorder::kRecorderQueueCapacity);
  auto recording =
      encoder::recorder::EncodeWebM(bg, browser.session, browser.process->BrowserURL(), queue);
  if (!recording.ok()) testsupport::Die("start the recording", recording.error());
  OutputFile out;
  platform::Signal ended;  // the recorder has ended: the feeder stops offering frames
  const auto start = Clock::now();
  std::jthread feeder([&] {
    for (int i = 0; i < count; ++i) {
      encoder::recorder::ScreencastFrame frame{
          .data = frames[i % frames.size()],
          .metadata = {.deviceWidth = double(size.width), .deviceHeight = double(size.height)}};
      if (platform::SendOr(queue, frame, {&ended}).kind != platform::SendResult::kSent) break;
    }
    queue.Close();
  });
  std::ofstream file(out.path(), std::ios::binary);
  while (auto chunk = recording->chunks().Receive()) file << *chunk;
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  file.close();
  recording->Wait();
  ended.Close();
  return {elapsed.count(), probedFrames(out.path())};
}

// The page side of the run from memory: the frames, and the sink that the recorder script sends
// its messages to, which keeps their data and settles benchDone at the last one.
constexpr std::string_view kPageSetup = R"js(
  var benchFrames = [];
  var benchParts = [];
  var benchDone = new Promise((resolve) => {
    globalThis.benchSink = (message) => {
      const {data, done} = JSON.parse(message);
      benchParts.push(data);
      if (done) resolve();
    };
  });
)js";
constexpr std::string_view kSinkName = "benchSink";

// Called on the controller: every frame in turn, then stop and the last message.
constexpr std::string_view kRunFromMemory = R"js(
  async function() {
    const start = performance.now();
    for (const url of benchFrames) await this.addFrame(url);
    this.stop();
    await benchDone;
    return {ms: performance.now() - start, parts: benchParts};
  }
)js";

// A hidden tab, opened by EncodeWebM's own openRecorderTab, with a session on it; closed again
// at the end.
class Tab {
 public:
  explicit Tab(const Browser& browser) : browser_(browser), tab_(open(browser)) {}
  ~Tab() {
    (void)tab_.page.Close();
    (void)browser_.session.Client().Target().CloseTarget(Context::Background(), {tab_.targetId});
  }

  const vxrclient::Holder& page() const { return tab_.page; }
  nlohmann::json Evaluate(std::string expression) const {
    auto reply = page().Client().Runtime().Evaluate(Context::Background(),
                                                    {.expression = std::move(expression)});
    if (!reply.ok()) testsupport::Die("evaluate", reply.error());
    if (reply->exceptionDetails) {
      testsupport::Die("evaluate", platform::Error::New(reply->exceptionDetails->text));
    }
    return reply->result.value;
  }

 private:
  static encoder::recorder::RecorderTab open(const Browser& browser) {
    auto tab = encoder::recorder::openRecorderTab(Context::Background(), browser.session,
                                                  browser.process->BrowserURL());
    if (!tab.ok()) testsupport::Die("open the recorder tab", tab.error());
    return std::move(tab).value();
  }

  const Browser& browser_;
  encoder::recorder::RecorderTab tab_;
};

// Records count frames, taken from frames in turn, with the recorder script in a page that holds
// them already.
Recording recordFromMemory(const Browser& browser, const std::vector<std::string>& frames,
                           int count, Size size) {
  const Context bg = Context::Background();
  Tab tab(browser);
  tab.Evaluate(std::string(kPageSetup));
  for (int i = 0; i < count; ++i) {
    tab.Evaluate("benchFrames.push(\"" +
                 encoder::recorder::frameDataURL(frames[i % frames.size()]) + "\")");
  }
  auto controller =
      encoder::recorder::initRecorderJS(bg, tab.page(), kSinkName, size.width, size.height);
  if (!controller.ok()) testsupport::Die("install", controller.error());
  auto run = tab.page().Client().Runtime().CallFunctionOn(
      bg, {.functionDeclaration = std::string(kRunFromMemory),
           .objectId = *controller,
           .returnByValue = true,
           .awaitPromise = true});
  if (!run.ok()) testsupport::Die("run", run.error());
  if (run->exceptionDetails)
    testsupport::Die("run", platform::Error::New(run->exceptionDetails->text));
  const nlohmann::json& result = run->result.value;

  OutputFile out;
  std::ofstream file(out.path(), std::ios::binary);
  for (const auto& part : result.at("parts")) {
    auto bytes = platform::base64::Decode(part.get<std::string>());
    if (!bytes.ok()) testsupport::Die("decode", bytes.error());
    file << *bytes;
  }
  file.close();
  return {result.at("ms").get<double>() / 1000, probedFrames(out.path())};
}

// --- Benchmarks and the table.

struct SpeedRow {
  std::string size;
  Recording pipeline, fromMemory;
};

struct MemoryRow {
  Recording recording;
  int64_t oursKiB = 0;  // growth of the peak resident set
  BrowserFigures browserBefore, browserPeak;
};

double fps(const Recording& r) { return r.seconds > 0 ? r.frames / r.seconds : 0; }
double mib(int64_t kib) { return kib / 1024.0; }
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void report(benchmark::State& state, const Recording& r) {
  state.SetIterationTime(r.seconds);
  state.counters["fps"] = fps(r);
  state.counters["frames_out"] = r.frames;
}

// Every run starts a browser of its own, so that none finds what an earlier one left behind.
using Recorder = Recording (*)(const Browser&, const std::vector<std::string>&, int, Size);

void runSpeed(benchmark::State& state, Recorder record, const std::vector<std::string>& frames,
              Size size, Recording& out) {
  for (auto _ : state) {
    const Browser browser = startBrowser();
    out = record(browser, frames, kSpeedFrames, size);
  }
  report(state, out);
}

void runMemory(benchmark::State& state, const std::vector<std::string>& frames, int count,
               Size size, MemoryRow& row) {
  for (auto _ : state) {
    const Browser browser = startBrowser();
    resetPeakRSS();
    const int64_t before = selfStatus("VmRSS");
    BrowserSampler sampler(browser.profileArg);
    row.recording = recordPipeline(browser, frames, count, size);
    row.oursKiB = selfStatus("VmHWM") - before;
    row.browserBefore = sampler.Before();
    row.browserPeak = sampler.Finish();
  }
  report(state, row.recording);
  state.counters["ours_MiB"] = mib(row.oursKiB);
  state.counters["browser_pss_MiB"] = mib(row.browserPeak.pss);
  state.counters["browser_anon_MiB"] = mib(row.browserPeak.anon);
}

// One benchmark run of a whole recording: one iteration, timed by the recording.
template <class... Args>
void registerRun(const std::string& name, Args&&... args) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
}

void printSpeeds(const std::vector<SpeedRow>& speeds) {
  std::printf("\n%d frames through the pipeline and drawn from memory in the page\n", kSpeedFrames);
  std::printf("%-10s %14s %10s %16s %10s %18s\n", "size", "pipeline fps", "frames", "memory fps",
              "frames", "pipeline/memory");
  for (const SpeedRow& row : speeds) {
    std::printf("%-10s %14.1f %10d %16.1f %10d %18.2f\n", row.size.c_str(), fps(row.pipeline),
                row.pipeline.frames, fps(row.fromMemory), row.fromMemory.frames,
                ratio(fps(row.pipeline), fps(row.fromMemory)));
  }
}

void printMemory(const std::vector<MemoryRow>& memory, Size size) {
  std::printf(
      "\nPeak memory, %s through the pipeline, MiB (browser: before the run / peak; last row: "
      "ratios of the peaks)\n",
      size.Name().c_str());
  std::printf("%-10s %10s %12s %22s %22s\n", "frames", "frames_out", "ours growth", "browser PSS",
              "browser anon PSS");
  for (size_t i = 0; i < memory.size(); ++i) {
    const MemoryRow& row = memory[i];
    std::printf("%-10d %10d %12.1f %10.1f / %9.1f %10.1f / %9.1f\n", kMemoryFrames[i],
                row.recording.frames, mib(row.oursKiB), mib(row.browserBefore.pss),
                mib(row.browserPeak.pss), mib(row.browserBefore.anon), mib(row.browserPeak.anon));
  }
  const MemoryRow& least = memory.front();
  const MemoryRow& most = memory.back();
  const std::string name =
      platform::Sprintf("%d/%d", kMemoryFrames[memory.size() - 1], kMemoryFrames[0]);
  std::printf("%-10s %10s %12.2f %22.2f %22.2f\n", name.c_str(), "",
              ratio(most.oursKiB, least.oursKiB),
              ratio(most.browserPeak.pss, least.browserPeak.pss),
              ratio(most.browserPeak.anon, least.browserPeak.anon));
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  using namespace tavrel;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::vector<Size> sizes = {{640, 360}, {1280, 720}};
  const Size memorySize = sizes.back();
  std::vector<std::vector<std::string>> frames;  // per size
  for (const Size size : sizes) {
    frames.push_back(testsupport::TestFrames(kDistinctFrames, size.width, size.height));
    if (frames.back().size() != kDistinctFrames) {
      testsupport::Die("generate frames", platform::Error::New(size.Name()));
    }
  }

  std::vector<SpeedRow> speeds(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Size size = sizes[i];
    speeds[i].size = size.Name();
    registerRun("Pipeline/" + size.Name(), runSpeed, &recordPipeline, std::cref(frames[i]), size,
                std::ref(speeds[i].pipeline));
    registerRun("FromMemory/" + size.Name(), runSpeed, &recordFromMemory, std::cref(frames[i]),
                size, std::ref(speeds[i].fromMemory));
  }
  std::vector<MemoryRow> memory(std::size(kMemoryFrames));
  for (size_t i = 0; i < memory.size(); ++i) {
    registerRun(platform::Sprintf("Memory/%s/frames:%d", memorySize.Name(), kMemoryFrames[i]),
                runMemory, std::cref(frames.back()), kMemoryFrames[i], memorySize,
                std::ref(memory[i]));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSpeeds(speeds);
  printMemory(memory, memorySize);
  return 0;
}
