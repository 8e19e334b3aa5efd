// Cost of one line in the two text sinks of the base logging library, side by side: into the
// INFO log file (buffered, and with a flush requested for every line), and to a standard error
// that is /dev/null before initialisation (the prefix and the line as two writes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/log/internal/file_sink.h"
#include "base/log/internal/stderr_sink.h"
#include "platform/os/file.h"

namespace tavrel::base::log::internal {
namespace {

const std::string kLine =
    "I0317 09:26:53.250000       1 file_sink_bench.cc:42] frame 1234 written\n";

void fileSinkLines(benchmark::State& state, int64_t logbuflevel) {
  platform::Result<platform::os::TempDir> dir =
      platform::os::TempDir::Make(platform::os::DefaultTempDir(), "log_sinks_bench.");
  if (!dir.ok()) {
    state.SkipWithError(dir.error().Text().c_str());
    return;
  }
  std::string logDir = dir->path(), logLink;
  bool disable = false;
  FileSinkConfig config;
  config.maxSize = uint64_t(1) << 40;
  config.program = "bench";
  config.host = "host";
  config.user = "user";
  config.flags = {&logDir, &logLink, &logbuflevel, &disable};
  config.initialized = [] { return true; };
  config.logToStderr = [] { return false; };
  config.now = [] { return logsink::ZonedTime::Local(std::chrono::system_clock::now()); };
  config.getenv = [](const char*) { return std::optional<std::string>(); };
  config.workingDir = [] { return platform::Result<std::string>(std::string("/")); };
  config.fixedDirs.clear();
  std::optional<FileSink> sink(std::in_place, config);
  logsink::Meta meta;
  for (auto _ : state) benchmark::DoNotOptimize(sink->Emit(meta, kLine));
  if (sink->Flush()) state.SkipWithError("flush failed");
  sink.reset();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(kLine.size()));
}

void BM_FileSinkInfoLine(benchmark::State& state) { fileSinkLines(state, 0); }
void BM_FileSinkInfoLineFlushRequested(benchmark::State& state) { fileSinkLines(state, -1); }

void BM_StderrSinkToDevNull(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  platform::os::Console console(fd, false);
  StderrSink sink({[] { return false; }, [] { return false; }, [] { return false; },
                   [] { return logsink::kError; }},
                  &console);
  logsink::Meta meta;
  for (auto _ : state) benchmark::DoNotOptimize(sink.Emit(meta, kLine));
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

// A bounded number of lines, so that the files stay below about 100 MB.
BENCHMARK(BM_FileSinkInfoLine)->Iterations(1'000'000);
// Every line here makes the flush thread write and sync to stable storage.
BENCHMARK(BM_FileSinkInfoLineFlushRequested)->Iterations(20'000);
BENCHMARK(BM_StderrSinkToDevNull);

}  // namespace
}  // namespace tavrel::base::log::internal

BENCHMARK_MAIN();
