// Cost of one line in the base logging library's two text sinks, side by side: the sinks alone
// (into the INFO log file, buffered and with a flush requested for every line; to a standard
// error that is /dev/null before initialisation, the prefix and the line as two writes), and an
// Infof call through the whole front end (call site, Meta record, line format) into each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "base/log/internal/file_sink.h"
#include "base/log/internal/stderr_sink.h"
#include "base/log/log.h"
#include "platform/os/file.h"

namespace tavrel::base::log::internal {
namespace {

const std::string kLine =
    "I0317 09:26:53.250000       1 log_sinks_bench.cc:42] frame 1234 written\n";

// An initialised file sink in a temporary directory of its own.
struct BenchFileSink {
  std::optional<platform::os::TempDir> dir;
  std::string logDir, logLink;
  int64_t logbuflevel;
  bool disable = false;
  std::optional<FileSink> sink;

  explicit BenchFileSink(int64_t level) : logbuflevel(level) {
    platform::Result<platform::os::TempDir> made =
        platform::os::TempDir::Make(platform::os::DefaultTempDir(), "log_sinks_bench.");
    if (!made.ok()) return;
    dir.emplace(std::move(*made));
    logDir = dir->path();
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
    sink.emplace(config);
  }
};

// A standard-error sink before initialisation, on /dev/null.
struct BenchStderrSink {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  platform::os::Console console{fd, false};
  StderrSink sink{{[] { return false; }, [] { return false; }, [] { return false; },
                   [] { return logsink::kError; }},
                  &console};
  ~BenchStderrSink() { close(fd); }
};

// The one registered sink; each front-end benchmark points it at the sink it measures.
struct Forwarding : logsink::Text {
  logsink::Text* target = nullptr;
  bool Enabled(const logsink::Meta& meta) override { return target && target->Enabled(meta); }
  logsink::Emitted Emit(const logsink::Meta& meta, std::string_view line) override {
    return target->Emit(meta, line);
  }
};

Forwarding& forwarding() {
  static Forwarding* const f = [] {
    auto* f = new Forwarding();
    logsink::AppendTextSink(*f);
    return f;
  }();
  return *f;
}

void fileSinkLines(benchmark::State& state, int64_t logbuflevel, bool frontEnd) {
  BenchFileSink file(logbuflevel);
  if (!file.sink) {
    state.SkipWithError("no temporary directory");
    return;
  }
  logsink::Meta meta;
  if (frontEnd) {
    forwarding().target = &*file.sink;
    for (auto _ : state) Infof("frame %d of %s written", 1234, "stream");
    forwarding().target = nullptr;
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(file.sink->Emit(meta, kLine));
  }
  if (file.sink->Flush()) state.SkipWithError("flush failed");
  file.sink.reset();
  state.SetItemsProcessed(state.iterations());
}

void BM_FileSinkInfoLine(benchmark::State& state) { fileSinkLines(state, 0, false); }
void BM_FileSinkInfoLineFlushRequested(benchmark::State& state) { fileSinkLines(state, -1, false); }
void BM_InfofIntoInfoFile(benchmark::State& state) { fileSinkLines(state, 0, true); }

void BM_StderrSinkToDevNull(benchmark::State& state) {
  BenchStderrSink err;
  logsink::Meta meta;
  for (auto _ : state) benchmark::DoNotOptimize(err.sink.Emit(meta, kLine));
  state.SetItemsProcessed(state.iterations());
}

void BM_InfofToDevNullStderr(benchmark::State& state) {
  BenchStderrSink err;
  forwarding().target = &err.sink;
  for (auto _ : state) Infof("frame %d of %s written", 1234, "stream");
  forwarding().target = nullptr;
  state.SetItemsProcessed(state.iterations());
}

// Bounded numbers of lines, so that the files stay below about 100 MB; with a flush requested,
// every line makes the flush thread write and sync to stable storage.
BENCHMARK(BM_FileSinkInfoLine)->Iterations(1'000'000);
BENCHMARK(BM_FileSinkInfoLineFlushRequested)->Iterations(20'000);
BENCHMARK(BM_InfofIntoInfoFile)->Iterations(1'000'000);
BENCHMARK(BM_StderrSinkToDevNull);
BENCHMARK(BM_InfofToDevNullStderr);

}  // namespace
}  // namespace tavrel::base::log::internal

BENCHMARK_MAIN();
