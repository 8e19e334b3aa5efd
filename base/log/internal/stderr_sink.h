// The standard-error sink: every line that the settings let through, written at once through
// the process's console, so that log lines and the console's status line never mix.
//
// Before the process initialiser has run, every line is shown behind the prefix
// "ERROR: logging before tavrel.Init: ", written as a write of its own. Afterwards a line is
// shown when logtostderr or alsologtostderr is set, or when its severity is at or above the
// stderrthreshold setting.
//
// Thread safety: Enabled and Emit may be called from any thread at once; the console's lock
// keeps a prefix and its line together.
#ifndef TAVREL_BASE_LOG_INTERNAL_STDERR_SINK_H_
#define TAVREL_BASE_LOG_INTERNAL_STDERR_SINK_H_

#include <functional>
#include <string_view>

#include "base/logsink/logsink.h"
#include "platform/os/console.h"

namespace tavrel::base::log::internal {

// The settings the sink reads on every message.
struct StderrSettings {
  std::function<bool()> initialized;  // whether the process initialiser has run
  std::function<bool()> logToStderr, alsoLogToStderr;
  std::function<logsink::Severity()> threshold;  // stderrthreshold, read atomically
};

// The process's settings: logtostderr, alsologtostderr and stderrthreshold as the settings
// start-up made them; initialized tells whether the process initialiser has run.
StderrSettings processStderrSettings(std::function<bool()> initialized);

class StderrSink : public logsink::Text {
 public:
  static constexpr std::string_view kPrefix = "ERROR: logging before tavrel.Init: ";

  // A sink writing to w; to the process's standard-error console when w is null.
  explicit StderrSink(StderrSettings settings, platform::os::Console* w = nullptr)
      : settings_(std::move(settings)), w_(w) {}

  bool Enabled(const logsink::Meta& meta) override;
  // Writes the prefix (when not initialised) and the line; the count includes the prefix, the
  // error is the line's.
  logsink::Emitted Emit(const logsink::Meta& meta, std::string_view line) override;

 private:
  const StderrSettings settings_;
  platform::os::Console* const w_;
};

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_STDERR_SINK_H_
