// CoverReport of 1,000 blocks of three lines each, every block run since the previous report:
// the time per report, with the report going to /dev/null and to a file on disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "buildsupport/coverdata/coverdata.h"

namespace {

namespace coverdata = tavrel::buildsupport::coverdata;

constexpr int kBlocks = 1000;

std::vector<coverdata::Block> blocks() {
  std::vector<coverdata::Block> list;
  for (uint32_t i = 0; i < kBlocks; ++i) list.push_back({.Line0 = 4 * i + 1, .Line1 = 4 * i + 3});
  return list;
}

const std::vector<coverdata::Block> kBlockList = blocks();
// Sized once and for all: atomics can be neither copied nor moved, so the vector could not grow.
std::vector<std::atomic<uint32_t>> counters(kBlocks);

void runReports(benchmark::State& state, const std::string& path) {
  setenv(coverdata::kCoverageFileEnv, path.c_str(), 1);
  coverdata::RegisterFile("base/instrumented.cc", {counters, kBlockList});
  int reports = 0;
  for (auto _ : state) {
    // Gives every block a new run to report. This loop is part of the measured time.
    for (std::atomic<uint32_t>& c : counters) c.fetch_add(1, std::memory_order_relaxed);
    coverdata::CoverReport();
    // Empties the file after every 256 reports, outside the measured time, to bound its size;
    // /dev/null keeps nothing.
    if (++reports % 256 == 0 && path != "/dev/null") {
      state.PauseTiming();
      static_cast<void>(truncate(path.c_str(), 0));
      state.ResumeTiming();
    }
  }
  state.counters["blocks"] = kBlocks;
}

void BM_CoverReportToDevNull(benchmark::State& state) { runReports(state, "/dev/null"); }
BENCHMARK(BM_CoverReportToDevNull)->Unit(benchmark::kMicrosecond);

void BM_CoverReportToFile(benchmark::State& state) {
  char dir[] = "/tmp/coverdata_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dir) + "/cover.lcov";
  runReports(state, path);
  // rmdir removes only an empty directory, so the report has to go first.
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_CoverReportToFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
