// Cost of one facade line, written to /dev/null, and of a verbose line that is filtered out: by
// the vmodule table alone (no entry allows its level), and after the caller's position shows that
// its directory has no entry.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "log/internal/logger.h"
#include "log/log.h"

namespace tavrel::log {
namespace {

void BM_Warnf(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY);
  internal::SetOutputForTest(fd);
  for (auto _ : state) Warnf("frame %d of %s dropped", 42, "stream");
  internal::SetOutputForTest(STDERR_FILENO);
  close(fd);
}
BENCHMARK(BM_Warnf);

void BM_FilteredVerboseLine(benchmark::State& state) {
  SetVmodule("encoder=1");
  for (auto _ : state) VlogWarnfSkip(0, 2, "frame %d", 42);
  SetVmodule("");
}
BENCHMARK(BM_FilteredVerboseLine);

void BM_FilteredVerboseLineOfAnotherDirectory(benchmark::State& state) {
  SetVmodule("encoder=2");
  for (auto _ : state) VlogWarnfSkip(0, 2, "frame %d", 42);
  SetVmodule("");
}
BENCHMARK(BM_FilteredVerboseLineOfAnotherDirectory);

}  // namespace
}  // namespace tavrel::log

BENCHMARK_MAIN();
