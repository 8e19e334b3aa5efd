// Cost of one Infof call through the whole front end (call site, Meta record, line format) into
// each sink: a standard error that is /dev/null before initialisation (prefix and line as two
// writes), and the INFO log file of an initialised file sink (buffered, no flush per line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/log/internal/file_sink.h"
#include "base/log/internal/stderr_sink.h"
#include "base/log/log.h"
#include "platform/os/file.h"

namespace tavrel::base::log {
namespace {

// The one registered sink; each benchmark points it at the sink it measures.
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

void BM_InfofToDevNullStderr(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  platform::os::Console console(fd, false);
  internal::StderrSink sink({[] { return false; }, [] { return false; }, [] { return false; },
                             [] { return logsink::kError; }},
                            &console);
  forwarding().target = &sink;
  for (auto _ : state) Infof("frame %d of %s written", 1234, "stream");
  forwarding().target = nullptr;
  close(fd);
}
BENCHMARK(BM_InfofToDevNullStderr);

void BM_InfofIntoInfoFile(benchmark::State& state) {
  platform::Result<platform::os::TempDir> dir =
      platform::os::TempDir::Make(platform::os::DefaultTempDir(), "log_front_end_bench.");
  if (!dir.ok()) {
    state.SkipWithError(dir.error().Text().c_str());
    return;
  }
  std::string logDir = dir->path(), logLink;
  int64_t logbuflevel = 0;
  bool disable = false;
  internal::FileSinkConfig config;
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
  std::optional<internal::FileSink> sink(std::in_place, config);
  forwarding().target = &*sink;
  for (auto _ : state) Infof("frame %d of %s written", 1234, "stream");
  forwarding().target = nullptr;
  if (sink->Flush()) state.SkipWithError("flush failed");
  state.SetItemsProcessed(state.iterations());
}
// A bounded number of lines, so that the file stays below about 100 MB.
BENCHMARK(BM_InfofIntoInfoFile)->Iterations(1'000'000);

}  // namespace
}  // namespace tavrel::base::log

BENCHMARK_MAIN();
