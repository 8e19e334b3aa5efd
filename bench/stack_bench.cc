// Cost of the stack lookups that log lines and stack dumps make.
#include <benchmark/benchmark.h>

#include "platform/stack/stack.h"

namespace tavrel::platform::stack {
namespace {

void BM_CallerPosition(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(CallerPosition(depth));
}
// Depths 0 and 2 are timed separately, so their difference shows what a larger depth costs.
BENCHMARK(BM_CallerPosition)->Arg(0)->Arg(2);

void BM_CallerPCs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CallerPCs(0));
}
BENCHMARK(BM_CallerPCs);

void BM_Symbolize(benchmark::State& state) {
  // Captured once, before the loop, so the timing covers Symbolize alone, on the same addresses
  // each iteration.
  const std::vector<uintptr_t> pcs = CallerPCs(0);
  for (auto _ : state) benchmark::DoNotOptimize(Symbolize(pcs));
  // Each iteration names the whole stack; divide its time by this for a per-frame cost.
  state.counters["frames"] = static_cast<double>(pcs.size());
}
BENCHMARK(BM_Symbolize);

}  // namespace
}  // namespace tavrel::platform::stack

BENCHMARK_MAIN();
