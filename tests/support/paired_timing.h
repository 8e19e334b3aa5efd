// Two ways of doing one thing, timed side by side in a Google Benchmark: each iteration runs
// both, taking turns at going first, so that both see the same state of what they work on.
//
// Used by one benchmark thread.
#ifndef TAVREL_TESTS_SUPPORT_PAIRED_TIMING_H_
#define TAVREL_TESTS_SUPPORT_PAIRED_TIMING_H_

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

namespace tavrel::testsupport {

using PairedTimes = std::array<std::chrono::duration<double>, 2>;

// Runs state's iterations, each calling run(0) and run(1), and returns the time each took in
// all. Stops after a call that returns false (which has reported its error to state).
template <class Run>
PairedTimes TimePaired(benchmark::State& state, Run&& run) {
  PairedTimes time = {};
  for (auto _ : state) {
    const size_t first = state.iterations() % 2;
    bool ok = true;
    for (size_t k : {first, 1 - first}) {
      const auto start = std::chrono::steady_clock::now();
      ok = ok && run(k);
      time[k] += std::chrono::steady_clock::now() - start;
    }
    if (!ok) break;
  }
  return time;
}

// Reports the throughputs "<a>_MB/s" and "<b>_MB/s" of bytes per call, and "<a>/<b>", how many
// times faster a was.
inline void ReportPaired(benchmark::State& state, size_t bytes, const PairedTimes& time,
                         const std::string& a, const std::string& b) {
  const double total = static_cast<double>(state.iterations() * bytes);
  state.counters[a + "_MB/s"] = total / time[0].count() / 1e6;
  state.counters[b + "_MB/s"] = total / time[1].count() / 1e6;
  state.counters[a + "/" + b] = time[1].count() / time[0].count();
}

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_PAIRED_TIMING_H_
