// Cost of one log line through Printf to a text sink that discards it: time and heap
// allocations per line, beside formatting the same message alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/logsink/logsink.h"
#include "platform/text/format.h"

namespace {

std::atomic<int64_t> allocations{0};

}  // namespace

// Every heap allocation of the program is counted. The replacements pair malloc with free, which
// the compiler cannot see through once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tavrel::base::logsink {
namespace {

struct DiscardingSink : Text {
  bool enabled = true;
  bool Enabled(const Meta&) override { return enabled; }
  Emitted Emit(const Meta&, std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {static_cast<int64_t>(line.size()), {}};
  }
};

DiscardingSink& sink() {
  static DiscardingSink* const s = [] {
    auto* registered = new DiscardingSink();
    AppendTextSink(*registered);
    return registered;
  }();
  return *s;
}

Meta meta() {
  Meta m;
  m.Time = ZonedTime::Local(std::chrono::system_clock::now());
  m.File = "server/main.cc";
  m.Line = 88;
  m.Severity = kWarning;
  m.Thread = 12;
  return m;
}

// Runs the loop and reports the heap allocations per iteration.
template <class Body>
void measure(benchmark::State& state, Body body) {
  body();  // warms up the line pool
  const int64_t before = allocations.load();
  for (auto _ : state) body();
  state.counters["allocs/line"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_Printf(benchmark::State& state) {
  sink().enabled = true;
  const Meta m = meta();
  measure(state, [&] { benchmark::DoNotOptimize(Printf(m, "disk %d of %d almost full", 3, 4)); });
}
BENCHMARK(BM_Printf);

void BM_PrintfNoSinkEnabled(benchmark::State& state) {
  sink().enabled = false;
  const Meta m = meta();
  measure(state, [&] { benchmark::DoNotOptimize(Printf(m, "disk %d of %d almost full", 3, 4)); });
}
BENCHMARK(BM_PrintfNoSinkEnabled);

void BM_SprintfAlone(benchmark::State& state) {
  measure(state,
          [] { benchmark::DoNotOptimize(platform::Sprintf("disk %d of %d almost full", 3, 4)); });
}
BENCHMARK(BM_SprintfAlone);

}  // namespace
}  // namespace tavrel::base::logsink

BENCHMARK_MAIN();
