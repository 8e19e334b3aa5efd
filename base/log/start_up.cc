#include "base/log/start_up.h"

#include <mutex>
#include <string_view>
#include <thread>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/log/internal/exit_flush.h"
#include "base/log/internal/file_settings.h"
#include "base/log/internal/file_sink.h"
#include "base/log/internal/front_end.h"
#include "base/log/internal/settings.h"
#include "base/log/internal/spam.h"
#include "base/log/internal/stderr_sink.h"
#include "base/log/log.h"
#include "base/logdebug/logdebug.h"
#include "base/stackdump/stackdump.h"
#include "base/tavrel/tavrel.h"
#include "buildsupport/coverdata/coverdata.h"
#include "platform/os/console.h"

namespace tavrel::base::log {

namespace {

// The process's sinks and exit flush; made once and never destroyed, so that lines can be
// written and flushed until the process ends.
internal::FileSink* fileSink = nullptr;
internal::ExitFlush* exitFlush = nullptr;

// Fatalf as the debug-fatal hook, reported at the call of Failf (above FailfList and Failf).
[[noreturn]] void failf(std::string_view format, std::span<const platform::FormatArg> args) {
  internal::fatalf(2, "%s", platform::Format(format, args));
}

void flushTavrelExitFunction() { exitFlush->exitFunction(); }

internal::ExitFlush* makeExitFlush() {
  internal::ExitFlushDeps deps;
  deps.isFlushing = tavrel::IsFlushing;
  deps.onFlush = tavrel::OnFlush;
  deps.flushWithTimeout = [](std::chrono::nanoseconds limit) {
    return tavrel::FlushWithTimeout(limit).err;
  };
  deps.exitFlushers = {buildsupport::coverdata::CoverReport, [] {
                         if (fileSink != nullptr) static_cast<void>(fileSink->Flush());
                       }};
  deps.callerStack = [] { return stackdump::CallerText(2); };
  deps.writeStderr = [](std::string_view text) { platform::os::StderrConsole().WriteLines(text); };
  deps.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return new internal::ExitFlush(std::move(deps));
}

void registerSinks() {
  static internal::StderrSink* const stderrSink =
      new internal::StderrSink(internal::processStderrSettings(tavrel::Initialized));
  logsink::AppendTextSink(*stderrSink);
  fileSink = new internal::FileSink(internal::processFileConfig(tavrel::Initialized));
  logsink::AppendTextSink(*fileSink);
  tavrel::OnFlush([] { static_cast<void>(fileSink->flush(logsink::kInfo)); });
}

void run() {
  internal::startFileSettings();
  internal::declareVersionFlag();
  exitFlush = makeExitFlush();
  internal::setProcessExitFlush(exitFlush);
  logdebug::SetFailf(failf);
  internal::startFileNames();
  registerSinks();
  if (platform::Error err = internal::startUpSettings()) Exitf("%s", err.Text());
  internal::declareSilentInit();
  tavrel::RegisterInit(internal::initFunction);
  internal::registerExitFunction(flushTavrelExitFunction);
}

}  // namespace

void StartUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    flag::StartUp();
    build::Init();
    tavrel::Start();
    stackdump::StartUp();
    run();
  });
}

}  // namespace tavrel::base::log
