/*
 * Decides for each message whether it is shown, and hands prefix and line to the console in a
 * single call. The settings are callables asked anew each time, so a changed flag counts from the
 * next message.
 */
#include "base/log/internal/stderr_sink.h"

#include "base/log/internal/settings.h"

namespace tavrel::base::log::internal {

StderrSettings processStderrSettings(std::function<bool()> initialized) {
  return {std::move(initialized), [] { return switchOn(logtostderr); },
          [] { return switchOn(alsologtostderr); }, [] { return stderrThreshold().get(); }};
}

bool StderrSink::Enabled(const logsink::Meta& meta) {
  // Until initialisation has run, the switches and the threshold are not consulted.
  if (!settings_.initialized() || settings_.logToStderr() || settings_.alsoLogToStderr()) {
    return true;
  }
  return meta.Severity >= settings_.threshold();
}

logsink::Emitted StderrSink::Emit(const logsink::Meta&, std::string_view line) {
  platform::os::Console& out = w_ != nullptr ? *w_ : platform::os::StderrConsole();
  const std::string_view prefix = settings_.initialized() ? "" : kPrefix;
  platform::os::LineWritten written = out.WriteLine(prefix, line);
  return {written.n, written.err};
}

}  // namespace tavrel::base::log::internal
