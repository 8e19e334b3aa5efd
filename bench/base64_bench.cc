// Base64 throughput on frame-sized data: every frame crosses to the page as base64 text, and
// every recorded chunk comes back as base64 text.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "platform/text/base64.h"

namespace {

constexpr size_t kSize = 8 << 20;

std::string randomBytes(size_t n) {
  std::mt19937_64 random(1);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// Appends into a reused string, as a request buffer that is cleared between frames is.
void BM_AppendEncoded(benchmark::State& state) {
  const std::string data = randomBytes(kSize);
  std::string out;
  for (auto _ : state) {
    out.clear();
    tavrel::platform::base64::AppendEncoded(data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_AppendEncoded);

// Includes the allocation of the result.
void BM_Encode(benchmark::State& state) {
  const std::string data = randomBytes(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::platform::base64::Encode(data));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Encode);

// Bytes processed counts the decoded bytes, so that the figures compare with encoding.
void BM_Decode(benchmark::State& state) {
  const std::string data = randomBytes(kSize);
  const std::string text = tavrel::platform::base64::Encode(data);
  for (auto _ : state) {
    auto decoded = tavrel::platform::base64::Decode(text);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Decode);

}  // namespace

BENCHMARK_MAIN();
