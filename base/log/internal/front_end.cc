/*
 * Recycles the records that messages are built in, resolves call sites, and ends the process when
 * logging cannot go on. Records leave and re-enter one mutex-guarded pool. A sink error and a
 * fatal message both end in flushAndAbort, which first runs the flush registered through
 * setProcessExitFlush.
 */
#include "base/log/internal/front_end.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/log/internal/abort.h"
#include "base/log/log.h"
#include "platform/os/console.h"
#include "platform/stack/all_threads.h"
#include "platform/stack/stack.h"

namespace tavrel::base::log::internal {

namespace {

struct MetaPool {
  std::mutex mu;
  std::vector<std::unique_ptr<logsink::Meta>> kept;  // guarded by mu
};

MetaPool& metaPool() {
  static MetaPool* const pool = new MetaPool();  // lives as long as the process
  return *pool;
}

std::atomic<ExitFlush*> exitFlush{nullptr};

}  // namespace

PooledMeta::PooledMeta() {
  MetaPool& pool = metaPool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.kept.empty()) {
      meta_ = std::move(pool.kept.back());
      pool.kept.pop_back();
    }
  }
  if (!meta_) meta_ = std::make_unique<logsink::Meta>();
}

// Context and Stack are cleared so that a kept record points at nothing from a finished call; the
// other fields stay until ctxlogf overwrites them.
PooledMeta::~PooledMeta() {
  meta_->Context = nullptr;
  meta_->Stack = nullptr;
  MetaPool& pool = metaPool();
  std::lock_guard lock(pool.mu);
  pool.kept.push_back(std::move(meta_));
}

// For logf(0, ...), ctxlogf gets depth 2 and frame 4 is asked for: callSite, ctxlogf, logf and the
// public call are frames 0 to 3.
CallSite callSite(int depth) {
  // Frame 0 is this function, 1 the caller of callSite, 2 the direct caller of that.
  std::optional<platform::stack::SourcePosition> position =
      platform::stack::CallerPosition(depth + 2);
  if (!position) return CallSite{};
  return CallSite{std::move(position->file), position->line};
}

void sinkFailure(const platform::Error& err) {
  // Captured before call_once, whose frames would otherwise shift the count.
  const stackdump::ArgStack stack = stackdump::CallerWithArgs(1);  // from this routine's caller
  static std::once_flag once;
  std::call_once(once, [&err, &stack] {
    logsink::Meta meta;
    meta.Time = logsink::ZonedTime::Local(std::chrono::system_clock::now());
    meta.Severity = logsink::kFatal;
    meta.Thread = platform::os::ThreadNumber();
    meta.File = __FILE__;
    meta.Line = __LINE__;
    // Calls Printf directly and drops its error: sinkf could re-enter sinkFailure, and call_once
    // would then wait on itself.
    static_cast<void>(logsink::Printf(
        meta, "log: exiting because of error writing previous log to sinks: %v\n\n%v\n", err,
        stack));
    flushAndAbort();
  });
  _exit(2);  // not reached: the routine above ends the process
}

ExitFlush* processExitFlush() { return exitFlush.load(std::memory_order_acquire); }

void setProcessExitFlush(ExitFlush* flush) { exitFlush.store(flush, std::memory_order_release); }

void flushAndAbort() {
  // The flush comes first, since death by SIGABRT runs no exit handlers.
  if (ExitFlush* flush = processExitFlush()) flush->flushAtExit();
  const platform::Error err = abortProcess();
  Errorf("abortProcess returned unexpectedly: %v", err);
  platform::os::StderrConsole().WriteLines(
      platform::stack::AllStacksText(platform::stack::CaptureAllStacks()));
  _exit(2);
}

}  // namespace tavrel::base::log::internal
