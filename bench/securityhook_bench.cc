// The cost of a file check when no security hook is supplied, beside the bare atomic load that
// is its floor. Run both in one program and compare: the checks should stay within 2x of it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "base/securityhook/securityhook.h"
#include "platform/os/hooks.h"

namespace {

namespace os = tavrel::platform::os;
namespace securityhook = tavrel::base::securityhook;

std::atomic<void*> slot{nullptr};

void BM_BareAtomicLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(slot.load(std::memory_order_acquire));
}
BENCHMARK(BM_BareAtomicLoad);

// The package's check itself; callers only ask whether it refused.
void BM_CheckFileOperationEmptySlot(benchmark::State& state) {
  const std::string path = "/tmp/x";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        securityhook::CheckFileOperation(os::kAccessRead, path, os::kOpOpen, {}));
  }
}
BENCHMARK(BM_CheckFileOperationEmptySlot);

// The whole way from a platform file operation: the platform's hook point, then the check.
void BM_PlatformCheckFileEmptySlot(benchmark::State& state) {
  const std::string path = "/tmp/x";
  for (auto _ : state) {
    benchmark::DoNotOptimize(static_cast<bool>(os::CheckFile(os::kAccessRead, path, os::kOpOpen)));
  }
}
BENCHMARK(BM_PlatformCheckFileEmptySlot);

}  // namespace

int main(int argc, char** argv) {
  securityhook::Start();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
