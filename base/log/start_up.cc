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
#include "base/log/internal/trace_location.h"
#include "base/log/internal/verbose_flags.h"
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

// The library's flags are declared here, by plain functions of this package, so that each names
// this package and its declaring function (see base/importpath).

void declareFileFlags(internal::FileSettings& s) {
  s.logDir = flag::String("log_dir", internal::processEnv("TAVREL_LOG_DIR").value_or(""),
                          "If non-empty, write log files in this directory");
  s.logLink = flag::String("log_link", "",
                           "If non-empty, add symbolic links in this directory to the log files");
  s.logbuflevel = flag::Int(
      "logbuflevel", 0,
      "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer "
      "INFO only; ...). Has limited applicability on non-prod platforms.");
}

void declareVersion(internal::InitFlags& flags) {
  flags.version = flag::Bool("version", false, "print version and build info and exit");
}

void declareDisableLogToDisk(internal::FileSettings& s) {
  s.disableLogToDisk = flag::Bool("disable_log_to_disk", false,
                                  "Disable logging to local disk (not including binary logging)");
}

// A fresh call-site cache; v, vmodule and log_backtrace_at; the threshold from the environment;
// logtostderr and alsologtostderr, each read from the environment before it is declared; last
// stderrthreshold. A bad threshold is returned before the switches are read.
platform::Error declareVerbosityFlags() {
  internal::verboseFlags& verbose = internal::verbose();
  verbose.resetCache();
  // The values live as long as the process, as the registry requires.
  flag::Var(*new internal::levelValue(verbose.v), "v", "log level for V logs");
  flag::Var(*new internal::vModuleFlag(&verbose), "vmodule",
            "comma-separated list of pattern=N settings for file-filtered logging");
  flag::Var(internal::backtraceLocations(), "log_backtrace_at",
            "when logging hits line file:N, emit a stack trace");
  if (platform::Error err = internal::thresholdFromEnvironment()) return err;
  flag::BoolVar(&internal::logtostderr, "logtostderr", internal::envBool("TAVREL_LOGTOSTDERR"),
                "log to standard error instead of files");
  flag::BoolVar(&internal::alsologtostderr, "alsologtostderr",
                internal::envBool("TAVREL_ALSOLOGTOSTDERR"),
                "log to standard error as well as files");
  flag::Var(internal::stderrThreshold(), "stderrthreshold",
            "logs at or above this threshold go to stderr");
  return {};
}

void declareSilentInit(internal::InitFlags& flags) {
  flags.silentInit = flag::Bool("silent_init", false, "No log message on initialization");
}

void run() {
  internal::FileSettings& files = internal::startFileSettings();
  declareFileFlags(files);
  static internal::InitFlags initFlags;  // the variables live as long as the process
  declareVersion(initFlags);
  exitFlush = makeExitFlush();
  internal::setProcessExitFlush(exitFlush);
  logdebug::SetFailf(failf);
  declareDisableLogToDisk(files);
  internal::startFileNames();
  registerSinks();
  if (platform::Error err = declareVerbosityFlags()) Exitf("%s", err.Text());
  declareSilentInit(initFlags);
  tavrel::RegisterInit([] { internal::initFunction(initFlags); });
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
