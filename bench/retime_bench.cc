// Cost of retiming the recorder's WebM onto a fixed frame rate, and what it changes in the
// encoder program as a whole.
//
// "Retime" retimes, in memory, a recording that the encoder made of 300 frames of 640x360
// (ffmpeg's moving test pattern), and sets its time per MB beside the encoder's wall time for
// that same recording ("share_of_encode" is retime time / encode time). "Encoder" runs the
// program on those 300 frames without and with OVK_FRAME_RATE=30, one after the other in each
// iteration and first in turns, so that the two see the same machine load; "with/without" is
// their ratio. "Memory" runs the program with and without OVK_FRAME_RATE=30 on 300 and 3000
// frames of 320x240 and reports the peak resident set of the encoder process (its VmHWM,
// sampled every 10 ms; the browser is a process of its own and not counted). Every run of the
// program starts its own browser.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "encoder/media/internal/memory_output.h"
#include "encoder/webm/retimer.h"
#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/support/die.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

struct Run {
  double seconds = 0;
  int64_t peakKiB = 0;  // the encoder process's own high-water mark
  std::string output;
};

int64_t highWaterKiB(pid_t pid) {
  auto status = platform::os::ReadFile(platform::Sprintf("/proc/%d/status", pid));
  if (!status.ok()) return 0;
  const size_t at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::atoll(status->c_str() + at + 6);
}

// Runs the encoder with its standard input from the file input and frameRate ("" leaves
// OVK_FRAME_RATE unset).
Run encode(const std::string& input, const std::string& frameRate, const std::string& dir) {
  const std::string out = dir + "/out.webm";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::freopen(input.c_str(), "r", stdin);
    ::freopen(out.c_str(), "w", stdout);
    if (!frameRate.empty()) ::setenv("OVK_FRAME_RATE", frameRate.c_str(), 1);
    ::execl(OVK_ENCODER, OVK_ENCODER, nullptr);
    ::_exit(127);
  }
  Run run;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    run.peakKiB = std::max(run.peakKiB, highWaterKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    testsupport::Die("run the encoder",
                     platform::Error::New(platform::Sprintf("status %d", status)));
  }
  run.output = platform::os::ReadFile(out).value();
  return run;
}

struct Inputs {
  platform::os::TempDir dir = platform::os::TempDir::Make("/tmp", "retime_bench.").value();
  std::string speed;   // 300 frames of 640x360
  std::string memory;  // 300 frames of 320x240; repeated for longer runs
  Run recorded;        // the encoder's run on speed, without a frame rate
};

Inputs& inputs() {
  static Inputs* const in = [] {
    auto* in = new Inputs;
    in->speed = in->dir.path() + "/speed.png";
    testsupport::WriteFile(in->speed, testsupport::TestStream(300, 640, 360));
    in->memory = in->dir.path() + "/memory";
    in->recorded = encode(in->speed, "", in->dir.path());
    return in;
  }();
  return *in;
}

void Retime(benchmark::State& state) {
  const Inputs& in = inputs();
  const std::string& recording = in.recorded.output;
  for (auto _ : state) {
    encoder::media::internal::MemoryOutput output(false);
    encoder::webm::Retimer retimer(encoder::media::FrameRate{30, 1}, output);
    if (platform::Error err = retimer.Feed(recording)) testsupport::Die("retime", err);
    if (platform::Error err = retimer.Finish()) testsupport::Die("retime", err);
    benchmark::DoNotOptimize(output.bytes().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(recording.size()));
  state.counters["recording_MB"] = static_cast<double>(recording.size()) / 1e6;
  state.counters["encode_s"] = in.recorded.seconds;
  state.counters["ms_per_MB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(recording.size()) / 1e9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["share_of_encode"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * in.recorded.seconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Encoder(benchmark::State& state) {
  const Inputs& in = inputs();
  double without = 0;
  double with = 0;
  bool withFirst = false;  // the order alternates, so that neither run is always the first
  for (auto _ : state) {
    if (withFirst) with += encode(in.speed, "30", in.dir.path()).seconds;
    without += encode(in.speed, "", in.dir.path()).seconds;
    if (!withFirst) with += encode(in.speed, "30", in.dir.path()).seconds;
    withFirst = !withFirst;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["without_s"] = without / n;
  state.counters["with_s"] = with / n;
  state.counters["with/without"] = with / without;
}

void Memory(benchmark::State& state) {
  Inputs& in = inputs();
  const int frames = static_cast<int>(state.range(0));
  std::string stream;
  const std::string distinct = testsupport::TestStream(300, 320, 240);
  for (int i = 0; i < frames / 300; ++i) stream += distinct;
  testsupport::WriteFile(in.memory, stream);
  int64_t with = 0;
  int64_t without = 0;
  for (auto _ : state) {
    with = std::max(with, encode(in.memory, "30", in.dir.path()).peakKiB);
    without = std::max(without, encode(in.memory, "", in.dir.path()).peakKiB);
  }
  state.counters["peak_with_MiB"] = static_cast<double>(with) / 1024;
  state.counters["peak_without_MiB"] = static_cast<double>(without) / 1024;
}

BENCHMARK(Retime)->Unit(benchmark::kMillisecond);
BENCHMARK(Encoder)->Unit(benchmark::kSecond)->Iterations(6)->UseRealTime();
BENCHMARK(Memory)->Arg(300)->Arg(3000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tavrel

BENCHMARK_MAIN();
