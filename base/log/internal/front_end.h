// The routine that every message of the base logging library passes, and its hand-over to the
// sinks.
//
// ctxlogf reads the time, finds the call site, decides on a stack trace (forced, or asked for by
// log_backtrace_at for the call site), fills a Meta record from the pool and hands it to sinkf,
// which passes it to the sinks. A sink's error ends the process: one FATAL line naming it, with
// the stack of the failing call, then flushAndAbort.
//
// Thread safety: every function may be called from any thread; ctxlogf holds no lock, and each
// call owns its Meta record from taking it out of the pool to putting it back.
#ifndef TAVREL_BASE_LOG_INTERNAL_FRONT_END_H_
#define TAVREL_BASE_LOG_INTERNAL_FRONT_END_H_

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/log/internal/exit_flush.h"
#include "base/log/internal/trace_location.h"
#include "base/logsink/logsink.h"
#include "base/stackdump/stackdump.h"
#include "platform/error.h"
#include "platform/os/thread_number.h"

namespace tavrel::platform {
class Context;
}

namespace tavrel::base::log::internal {

// A record from the pool of Meta records, put back when this goes out of scope.
class PooledMeta {
 public:
  PooledMeta();   // metaPoolGet: a kept record, or a new zeroed one
  ~PooledMeta();  // clears Context and Stack and keeps the record
  PooledMeta(const PooledMeta&) = delete;
  PooledMeta& operator=(const PooledMeta&) = delete;

  logsink::Meta& operator*() { return *meta_; }
  logsink::Meta* operator->() { return meta_.get(); }

 private:
  std::unique_ptr<logsink::Meta> meta_;
};

// Where a log call was made.
struct CallSite {
  std::string file = "???";
  int line = 1;
};

// The call site depth frames above the direct caller of callSite's caller.
[[gnu::noinline]] CallSite callSite(int depth);

// Logs the FATAL line about err, with the stack of the caller, and ends the process through
// flushAndAbort. Runs once; a second caller waits for the first, which never returns.
[[gnu::noinline, noreturn]] void sinkFailure(const platform::Error& err);

// The process's exit flush, for the fatal path; null until the library's start-up sets it.
ExitFlush* processExitFlush();
void setProcessExitFlush(ExitFlush* exitFlush);

// Runs the exit flush (when there is one), sends SIGABRT to the calling thread and, should the
// thread survive it, logs why, writes every thread's stack to standard error and exits with
// status 2.
[[noreturn]] void flushAndAbort();

// Hands meta to the sinks (one more frame in meta.Depth), and ends the process on a sink error.
template <class... Args>
[[gnu::noinline]] void sinkf(logsink::Meta& meta, std::string_view format, const Args&... args) {
  ++meta.Depth;
  logsink::Emitted out = logsink::Printf(meta, format, args...);
  if (out.err) sinkFailure(out.err);
}

// Logs one message whose call site is depth frames above the direct caller of ctxlogf (0: that
// caller). withStack forces a stack trace under the message.
template <class... Args>
[[gnu::noinline]] void ctxlogf(const platform::Context* context, int depth,
                               logsink::Severity severity, bool verbose, bool withStack,
                               std::string_view format, const Args&... args) {
  const auto now = std::chrono::system_clock::now();
  CallSite site = callSite(depth);
  const bool appendBacktrace = withStack || backtraceAt(site.file, site.line);
  PooledMeta meta;
  meta->Context = context;
  meta->Time = logsink::ZonedTime::Local(now);
  meta->File = std::move(site.file);
  meta->Line = site.line;
  meta->Depth = depth + 1;
  meta->Severity = severity;
  meta->Verbose = verbose;
  meta->Thread = platform::os::ThreadNumber();
  meta->Stack = nullptr;
  if (appendBacktrace) {
    const stackdump::ArgStack stack = stackdump::CallerWithArgs(depth + 1);
    sinkf(*meta, std::string(format) + "\n\n%v\n", args..., stack);
  } else {
    sinkf(*meta, format, args...);
  }
}

// Logs through ctxlogf with no context and no forced stack; the call site is depth frames above
// the caller of the public call that called logf.
template <class... Args>
[[gnu::noinline]] void logf(int depth, logsink::Severity severity, bool verbose,
                            std::string_view format, const Args&... args) {
  ctxlogf(nullptr, depth + 2, severity, verbose, false, format, args...);
}

// A FATAL message with the stack, reported depth frames above the direct caller, then
// flushAndAbort.
template <class... Args>
[[gnu::noinline, noreturn]] void ctxfatalf(const platform::Context* context, int depth,
                                           std::string_view format, const Args&... args) {
  ctxlogf(context, depth + 1, logsink::kFatal, false, true, format, args...);
  flushAndAbort();
}

// A FATAL message, with a stack only where log_backtrace_at asks for one, then exit status 1;
// the exit function runs the exit flush on the way out.
template <class... Args>
[[gnu::noinline, noreturn]] void ctxexitf(const platform::Context* context, int depth,
                                          std::string_view format, const Args&... args) {
  ctxlogf(context, depth + 1, logsink::kFatal, false, false, format, args...);
  std::exit(1);
}

template <class... Args>
[[gnu::noinline, noreturn]] void fatalf(int depth, std::string_view format, const Args&... args) {
  ctxfatalf(nullptr, depth + 2, format, args...);
}

template <class... Args>
[[gnu::noinline, noreturn]] void exitf(int depth, std::string_view format, const Args&... args) {
  ctxexitf(nullptr, depth + 2, format, args...);
}

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_FRONT_END_H_
