// Cost of the verbose check: without vmodule patterns beside the bare atomic load and comparison
// that it should amount to, and at a cached call site with patterns set; and of the glob that
// matches patterns against file names.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "base/log/internal/vmodule.h"
#include "base/log/verbose.h"

namespace tavrel::base::log {
namespace {

std::atomic<int32_t> bareLevel{0};

void BM_BareRelaxedLoadAndCompare(benchmark::State& state) {
  Level level = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(bareLevel.load(std::memory_order_relaxed) >= level);
  }
}
BENCHMARK(BM_BareRelaxedLoadAndCompare);

void BM_VWithoutPatterns(benchmark::State& state) {
  Level level = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(static_cast<bool>(V(level)));
  }
}
BENCHMARK(BM_VWithoutPatterns);

void BM_VCachedWithPatterns(benchmark::State& state) {
  if (internal::verbose().setVModule("other=1,fixture*=2,tavrel3/platform/*=3")) {
    state.SkipWithError("vmodule rejected");
    return;
  }
  Level level = 1;
  static_cast<void>(V(level));  // fills the cache for the call site below
  for (auto _ : state) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(static_cast<bool>(V(level)));
  }
  static_cast<void>(internal::verbose().setVModule(""));
}
BENCHMARK(BM_VCachedWithPatterns)->ThreadRange(1, 8);

void BM_GlobSixtyBytes(benchmark::State& state) {
  // 60 bytes with the pattern's letters spread out; the last byte decides the answer.
  std::string name = "tavrel3/base/log/internal/xaxxxbxxxxcxxxxxdxxxxxxxxxxxxxxxxxxe";
  name.resize(59, 'x');
  name += state.range(0) ? 'e' : 'f';
  for (auto _ : state) {
    benchmark::DoNotOptimize(internal::filepathMatchCPPCompatible("*a*b*c*d*e", name));
  }
  state.SetLabel(state.range(0) ? "match" : "no match");
}
BENCHMARK(BM_GlobSixtyBytes)->Arg(1)->Arg(0);

}  // namespace
}  // namespace tavrel::base::log

BENCHMARK_MAIN();
