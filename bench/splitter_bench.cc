// Throughput of the PNG frame splitter, against a memchr pass that reads the same input the
// same way, and its time for one huge frame at two sizes (which should differ by their ratio).
//
// The input lives in a memory file, so reading it costs one copy per byte and the reader is not
// what is measured. Frame bodies are random bytes, as compressed image data is; one byte in 256
// is then the signature's first, which both the splitter and the baseline stop at.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "benchmark/benchmark.h"
#include "encoder/frames/png_frames.h"

namespace tavrel::encoder {
namespace {

constexpr size_t kMB = 1 << 20;
constexpr size_t kReadSize = 65536;

// A memory file holding frames of frameSize bytes, total bytes in all.
int makeInput(size_t frameSize, size_t total) {
  std::string frame(frameSize, '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= frameSize; i += 8) {
    uint64_t word = rng();
    std::memcpy(frame.data() + i, &word, 8);
  }
  const std::string header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x07\x80\0\0\x04\x38", 24);
  frame.replace(0, header.size(), header);
  int fd = memfd_create("frames", MFD_CLOEXEC);
  for (size_t written = 0; written < total; written += frame.size()) {
    if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) std::abort();
  }
  return fd;
}

void setBytes(benchmark::State& state, int fd) {
  state.SetBytesProcessed(int64_t(state.iterations()) * lseek(fd, 0, SEEK_END));
}

// The splitter over 200 KB frames; the consumer drops them.
void BM_SplitFrames(benchmark::State& state) {
  const int fd = makeInput(200 * 1000, state.range(0) * kMB);
  size_t frames = 0;
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    PNGFrameSplitter splitter = splitPNGFrames(fd);
    while (splitter.frames().Receive()) ++frames;
  }
  state.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kAvgIterations);
  setBytes(state, fd);
  close(fd);
}

// The baseline: the same reads into one buffer, and memchr for the signature's first byte.
void BM_MemchrPass(benchmark::State& state) {
  const int fd = makeInput(200 * 1000, state.range(0) * kMB);
  std::string buf(kReadSize, '\0');
  size_t hits = 0;
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
      for (const char *p = buf.data(), *end = p + n;
           (p = static_cast<const char*>(std::memchr(p, 0x89, end - p))) != nullptr; ++p) {
        ++hits;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
  setBytes(state, fd);
  close(fd);
}

// One frame of range(0) MB, the whole input.
void BM_OneHugeFrame(benchmark::State& state) {
  const size_t size = state.range(0) * kMB;
  const int fd = makeInput(size, size);
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    PNGFrameSplitter splitter = splitPNGFrames(fd);
    std::optional<std::string> frame = splitter.frames().Receive();
    if (!frame || frame->size() != size) state.SkipWithError("frame not cut whole");
  }
  setBytes(state, fd);
  close(fd);
}

BENCHMARK(BM_MemchrPass)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitFrames)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneHugeFrame)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavrel::encoder

BENCHMARK_MAIN();
