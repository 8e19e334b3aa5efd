// Throughput of the PNG frame splitter against the splitter it replaced (which cut at every
// signature and read no chunks, and ran on a thread of its own handing frames on through a
// queue, as this one does), in the same run on the same inputs, and a memchr pass that reads
// the same input the same way. Inputs of 100 MB:
// - "random": 200 KB frames of random bytes after a PNG header, whose chunk structure is broken
//   at once (the splitter falls back to the signature);
// - "chunked": 200 KB frames of intact chunks (IHDR, IDAT chunks of 8 KiB with their CRCs, IEND);
// - "small" and "tiny": the same with IDAT chunks of 64 and of 4 bytes (76 and 16 bytes with
//   header and CRC).
// Random data holds the signature's first byte once in 256 bytes, where both splitters stop.
// The input lives in a memory file, so reading it costs one copy per byte. The tables at the end
// give the ratios splitter/previous per input, of the medians of 9 repetitions (the machine's
// load varies from run to run).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "bench/signature_splitter.h"
#include "benchmark/benchmark.h"
#include "encoder/frames/png_frames.h"
#include "platform/sync/chan.h"
#include "tests/support/media.h"

namespace tavrel::encoder::frames {
namespace {

constexpr size_t kMB = 1 << 20;
constexpr size_t kReadSize = 65536;
constexpr size_t kFrameSize = 200 * 1000;

std::string randomBytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t word = rng();
    std::memcpy(out.data() + i, &word, 8);
  }
  return out;
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// One frame of the kind named: "random", "chunked", "small" or "tiny".
std::string frame(const std::string& kind) {
  if (kind == "random") {
    std::string f = randomBytes(kFrameSize, 1);
    const std::string header =
        kSignature + std::string("\0\0\0\x0dIHDR\0\0\x07\x80\0\0\x04\x38", 16);
    return f.replace(0, header.size(), header);
  }
  const size_t idat = kind == "chunked" ? 8192 : kind == "small" ? 64 : 4;
  std::string f =
      kSignature +
      testsupport::PNGChunk("IHDR", std::string("\0\0\x07\x80\0\0\x04\x38\x08\x02\0\0\0", 13));
  const std::string data = randomBytes(kFrameSize, 2);
  for (size_t at = 0; f.size() + 12 + idat + 12 <= kFrameSize;
       at = (at + idat) % (kFrameSize - idat)) {
    f += testsupport::PNGChunk("IDAT", data.substr(at, idat));
  }
  return f + testsupport::PNGChunk("IEND", "");
}

// A memory file of about total bytes of such frames.
int makeInput(const std::string& oneFrame, size_t total) {
  int fd = memfd_create("frames", MFD_CLOEXEC);
  for (size_t written = 0; written < total; written += oneFrame.size()) {
    if (write(fd, oneFrame.data(), oneFrame.size()) != ssize_t(oneFrame.size())) std::abort();
  }
  return fd;
}

struct Input {
  int fd;
  size_t frames;  // in the file
};

const Input& input(const std::string& kind) {
  static std::map<std::string, Input> inputs;
  auto it = inputs.find(kind);
  if (it == inputs.end()) {
    const std::string f = frame(kind);
    const int fd = makeInput(f, 100 * kMB);
    it = inputs.emplace(kind, Input{fd, size_t(lseek(fd, 0, SEEK_END)) / f.size()}).first;
  }
  return it->second;
}

const char* kKinds[] = {"random", "chunked", "small", "tiny"};
std::map<std::string, std::map<std::string, double>> bytesPerSecond;  // kind -> splitter -> B/s

void finish(benchmark::State& state, int fd, size_t frames, size_t want, const std::string& name) {
  const int64_t bytes = int64_t(state.iterations()) * lseek(fd, 0, SEEK_END);
  state.SetBytesProcessed(bytes);
  if (frames != want * state.iterations()) state.SkipWithError("frames lost or split");
  (void)name;
}

// The splitter; the consumer drops the frames.
void BM_Splitter(benchmark::State& state, const std::string& kind) {
  const Input& in = input(kind);
  size_t frames = 0;
  for (auto _ : state) {
    lseek(in.fd, 0, SEEK_SET);
    PNGFrameSplitter splitter = splitPNGFrames(in.fd);
    while (splitter.frames().Receive()) ++frames;
  }
  finish(state, in.fd, frames, in.frames, "splitter");
}

// The previous splitter on the same input.
void BM_Previous(benchmark::State& state, const std::string& kind) {
  const Input& in = input(kind);
  size_t frames = 0;
  for (auto _ : state) {
    lseek(in.fd, 0, SEEK_SET);
    // On a thread of its own, handing frames on through a queue, as the splitter does.
    platform::Queue<std::string> queue(kFrameQueueCapacity);
    std::jthread split([&] {
      bench::SignatureSplitter().Split(in.fd, [&](std::string f) { queue.Send(std::move(f)); });
      queue.Close();
    });
    while (queue.Receive()) ++frames;
  }
  finish(state, in.fd, frames, in.frames, "previous");
}

// The baseline: the same reads into one buffer, and memchr for the signature's first byte.
void BM_MemchrPass(benchmark::State& state, const std::string& kind) {
  const Input& in = input(kind);
  std::string buf(kReadSize, '\0');
  size_t hits = 0;
  for (auto _ : state) {
    lseek(in.fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(in.fd, buf.data(), buf.size())) > 0;) {
      for (const char *p = buf.data(), *end = p + n;
           (p = static_cast<const char*>(std::memchr(p, 0x89, end - p))) != nullptr; ++p) {
        ++hits;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetBytesProcessed(int64_t(state.iterations()) * lseek(in.fd, 0, SEEK_END));
}

// One frame of range(0) MB, the whole input.
void BM_OneHugeFrame(benchmark::State& state) {
  const size_t size = state.range(0) * kMB;
  std::string f = randomBytes(size, 3);
  f.replace(0, 8, kSignature);
  const int fd = makeInput(f, size);
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    PNGFrameSplitter splitter = splitPNGFrames(fd);
    std::optional<std::string> got = splitter.frames().Receive();
    if (!got || got->size() != size) state.SkipWithError("frame not cut whole");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  close(fd);
}

// Collects each run's bytes per second for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions, the medians are compared.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.function_name;
      const size_t slash = name.find('/');
      auto rate = run.counters.find("bytes_per_second");
      if (slash == std::string::npos || rate == run.counters.end()) continue;
      const std::string kind = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      bytesPerSecond[kind][name.substr(3, slash - 3)] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace tavrel::encoder::frames

int main(int argc, char** argv) {
  using namespace tavrel::encoder::frames;
  benchmark::Initialize(&argc, argv);
  using Run = void (*)(benchmark::State&, const std::string&);
  const std::pair<const char*, Run> runs[] = {
      {"BM_MemchrPass", BM_MemchrPass}, {"BM_Previous", BM_Previous}, {"BM_Splitter", BM_Splitter}};
  for (const char* kind : kKinds) {
    for (const auto& [name, run] : runs) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + kind).c_str(), run, std::string(kind))
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Repetitions(9)
          ->ReportAggregatesOnly();
    }
  }
  benchmark::RegisterBenchmark("BM_OneHugeFrame", BM_OneHugeFrame)
      ->Arg(128)
      ->Arg(256)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-8s %14s %14s %8s\n", "input", "previous MB/s", "splitter MB/s", "ratio");
  for (const char* kind : kKinds) {
    auto& rates = bytesPerSecond[kind];
    std::printf("%-8s %14.0f %14.0f %8.2f\n", kind, rates["Previous"] / 1e6,
                rates["Splitter"] / 1e6, rates["Splitter"] / rates["Previous"]);
  }
  benchmark::Shutdown();
  return 0;
}
