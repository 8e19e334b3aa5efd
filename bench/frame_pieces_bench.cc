// Frames per second of the recorder pipeline against the real browser, by the way large frames
// travel: each data URL as one argument ("whole"), or cut into pieces of 64 KiB to 1 MiB that
// the page joins. Frames are 1920x1080 noise (PNG cannot compress it: about 5.4 MB each), and
// 640x360 test pattern frames show what pieces cost small frames. Every variant runs in the
// same browser, one after another, with a first recording to warm the browser up; ffprobe
// counts the frames of every recording ("frames_out").
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "encoder/recorder/webm_recorder.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/os/file.h"
#include "platform/sync/chan.h"
#include "tests/support/browser_process.h"
#include "tests/support/die.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

using platform::Clock;
using platform::Context;

constexpr int kFrames = 30;
constexpr size_t kWhole = std::numeric_limits<size_t>::max();

struct Browser {
  std::unique_ptr<testsupport::BrowserProcess> process;
  vxrclient::Holder session;
};

Browser& browser() {
  static Browser* b = [] {
    auto process = testsupport::BrowserProcess::StartWithPipe();
    if (!process.ok()) testsupport::Die("start the browser", process.error());
    vxrclient::Holder session = vxrclient::NewHolderOn((*process)->TakePipe());
    return new Browser{std::move(process).value(), std::move(session)};
  }();
  return *b;
}

const std::vector<std::string>& frames(int width) {
  static const std::vector<std::string> noise =
      testsupport::SplitFrames(testsupport::NoiseStream(kFrames, 1920, 1080), "\x89PNG\r\n\x1a\n");
  static const std::vector<std::string> pattern = testsupport::TestFrames(kFrames, 640, 360);
  return width == 1920 ? noise : pattern;
}

// Records the frames once through EncodeWebM with the given pieces; returns seconds and frames.
std::pair<double, int> record(const std::vector<std::string>& input, int width, int height,
                              const encoder::recorder::RecorderOptions& options) {
  const Context bg = Context::Background();
  platform::Queue<encoder::recorder::ScreencastFrame> queue(
      encoder::recorder::kRecorderQueueCapacity);
  auto recording = encoder::recorder::EncodeWebM(bg, browser().session, "", queue, options);
  if (!recording.ok()) testsupport::Die("start the recording", recording.error());
  auto dir = platform::os::TempDir::Make(platform::os::DefaultTempDir(), "pieces-bench-");
  if (!dir.ok()) testsupport::Die("temporary directory", dir.error());
  const std::string path = dir->path() + "/out.webm";
  const auto start = Clock::now();
  std::jthread feeder([&] {
    for (const std::string& frame : input) {
      queue.Send({.data = frame,
                  .metadata = {.deviceWidth = double(width), .deviceHeight = double(height)}});
    }
    queue.Close();
  });
  std::ofstream file(path, std::ios::binary);
  while (auto chunk = recording->chunks().Receive()) file << *chunk;
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  file.close();
  recording->Wait();
  if (recording->Err()) testsupport::Die("record", recording->Err());
  return {elapsed.count(), std::atoi(testsupport::ProbeVideo(path)["nb_read_frames"].c_str())};
}

// range(0): frame width (1920 or 640); range(1): piece size in KiB, 0 for whole data URLs;
// range(2): the calls of pieces under way at a time.
void BM_Pieces(benchmark::State& state) {
  const int width = int(state.range(0)), height = width == 1920 ? 1080 : 360;
  const size_t piece = size_t(state.range(1)) << 10;
  const encoder::recorder::RecorderOptions options = {.pieceSize = piece == 0 ? kWhole : piece,
                                                      .cutFrom = piece == 0 ? kWhole : 2 * piece,
                                                      .piecesInFlight = size_t(state.range(2))};
  const std::vector<std::string>& input = frames(width);
  double seconds = 0;
  int out = 0;
  for (auto _ : state) {
    auto [s, n] = record(input, width, height, options);
    seconds += s;
    out += n;
    state.SetIterationTime(s);
  }
  state.counters["fps"] = benchmark::Counter(double(input.size()) * state.iterations() / seconds);
  state.counters["frames_out"] = benchmark::Counter(out, benchmark::Counter::kAvgIterations);
}

// A first recording in a fresh browser is slower: warm it up, unmeasured.
void BM_WarmUp(benchmark::State& state) {
  for (auto _ : state) {
    auto [s, n] = record(frames(1920), 1920, 1080, {});
    state.SetIterationTime(s);
  }
}

BENCHMARK(BM_WarmUp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Pieces)
    ->ArgsProduct({{1920}, {0}, {1}})
    ->ArgsProduct({{1920}, {64, 128, 256, 512, 1024}, {4}})
    ->ArgsProduct({{1920}, {128, 256}, {8, 16}})
    ->ArgsProduct({{640}, {0}, {1}})
    ->ArgsProduct({{640}, {64, 256}, {4, 8}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tavrel

BENCHMARK_MAIN();
