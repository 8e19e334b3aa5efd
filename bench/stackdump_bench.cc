// Cost of capturing a stack 20 frames deep as return addresses, and of naming it.
#include <benchmark/benchmark.h>

#include <functional>

#include "base/stackdump/stackdump.h"

namespace tavrel::base::stackdump {
namespace {

constexpr int kDepth = 20;

// Runs body levels frames further down the stack.
[[gnu::noinline]] void atDepth(int levels, const std::function<void()>& body) {
  if (levels == 0) {
    body();
  } else {
    atDepth(levels - 1, body);
  }
  benchmark::ClobberMemory();  // keeps the recursive call from being the last thing done
}

void BM_CallerPC(benchmark::State& state) {
  atDepth(kDepth, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(CallerPC(0));
    state.counters["frames"] = static_cast<double>(CallerPC(0).size());
  });
}
BENCHMARK(BM_CallerPC);

void BM_StackString(benchmark::State& state) {
  Stack stack;
  atDepth(kDepth, [&] { stack = Caller(0); });
  for (auto _ : state) benchmark::DoNotOptimize(stack.String());
}
BENCHMARK(BM_StackString);

void BM_CallerText(benchmark::State& state) {
  atDepth(kDepth, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(CallerText(0));
  });
}
BENCHMARK(BM_CallerText);

}  // namespace
}  // namespace tavrel::base::stackdump

BENCHMARK_MAIN();
