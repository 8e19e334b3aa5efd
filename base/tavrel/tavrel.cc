/*
 * Keeps the process-wide lists of init functions and flush callbacks and runs the callbacks,
 * newest first. OnFlush appends under the registry's lock; Flush and FlushWithTimeout copy the
 * list under that lock and hand the copy to flushLIFO, which lets one run proceed at a time under
 * a second lock. With a limit, the run happens on a detached worker that reports through a shared
 * Progress, from which the timeout error is composed. Init functions have no lock and must be
 * registered during single-threaded start-up.
 */
#include "base/tavrel/tavrel.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/tavrel/internal/registry.h"
#include "base/tavrel/internal/source.h"
#include "base/toollog/toollog.h"
#include "platform/stack/qualified_name.h"
#include "platform/stack/stack.h"
#include "platform/guarded.h"
#include "platform/text/format.h"

namespace tavrel::base::tavrel {

namespace {

using platform::Clock;
using platform::Signal;

// The registry's state is never destroyed: flushers run at exit, on worker threads, while the
// main thread is already destroying static objects.

std::vector<internal::InitFunc>& initFuncs() {  // appended to by start-up only, without a lock
  static auto* funcs = new std::vector<internal::InitFunc>;
  return *funcs;
}

std::atomic<uint32_t> initState{0};

// Index i means the same flusher in both vectors, so they are appended to and copied within one
// hold of mu.
struct Flushers {
  std::mutex mu;                                 // flushersMu
  std::vector<std::function<void()>> flushers;   // guarded by mu
  std::vector<internal::Source> flusherSources;  // guarded by mu; parallel to flushers
};

Flushers& registry() {
  static auto* r = new Flushers;
  return *r;
}

// flushingMu, held while flushers run, and the flag that IsFlushing reads: the thread that
// holds the lock may itself ask (a fatal message inside a flusher), so the answer cannot come
// from a try-lock.
std::mutex& flushingMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::atomic<bool> flushing{false};

struct Snapshot {
  std::vector<std::function<void()>> flushers;
  std::vector<internal::Source> sources;
};

// Running from a copy means mu is free while callbacks run, so a callback may call OnFlush; what
// it adds waits for the next flush.
Snapshot snapshot() {
  Flushers& r = registry();
  std::lock_guard lock(r.mu);
  return {r.flushers, r.flusherSources};
}

}  // namespace

void RegisterInit(std::function<void()> f) {
  const std::vector<uintptr_t> pcs = platform::stack::CallerPCs(1);
  // An address of 0 marks an unknown caller, which InitFunc::caller answers with an empty Caller.
  initFuncs().push_back({std::move(f), pcs.empty() ? 0 : pcs[0]});
}

bool Initialized() { return initState.load() == 1; }

void OnFlush(std::function<void()> f) {
  // Capture drops its own frame and this one, so it must be called directly from here. Doing it
  // before taking the lock keeps the stack walk outside it.
  internal::Source source = internal::Source::Capture();
  Flushers& r = registry();
  std::lock_guard lock(r.mu);
  r.flushers.push_back(std::move(f));
  r.flusherSources.push_back(std::move(source));
}

// Without a progress callback the run cannot stop early. A flusher must not call this, since its
// thread already holds the non-recursive flushing lock.
void Flush() { internal::flushLIFO(snapshot().flushers, nullptr); }

bool IsFlushing() { return flushing.load(); }

FlushOutcome FlushWithTimeout(std::chrono::nanoseconds limit) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limit;
  Snapshot s = snapshot();
  // Shared with the worker, which may still be inside a flusher after this function has returned.
  auto progress = std::make_shared<internal::Progress>(s.flushers.size());
  auto done = std::make_shared<Signal>();
  std::thread(platform::Guarded([flushers = std::move(s.flushers), progress, done,
                                        deadline] {
    internal::flushLIFO(flushers, [&](size_t i) {
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(progress->mu);
      progress->finishTimes[i] = now;
      progress->lastProcessedIdx = i;
      // A running flusher is never interrupted; once one finishes at or past the deadline, the
      // remaining ones are not started.
      return now < deadline;
    });
    done->Close();
  })).detach();

  static_cast<void>(platform::WaitAny({done.get()}, deadline));
  // Asks the signal itself and not the wait's result, so a run that completes right at the
  // deadline counts as finished.
  if (done->IsClosed()) return {done, platform::Error()};
  std::lock_guard lock(progress->mu);
  return {done, internal::timeoutError(*progress, s.sources, start, Clock::now(), limit)};
}

void Start() {
  static bool started = false;  // start-up is single-threaded
  if (started) return;
  started = true;
  toollog::StartUp();
  // The flusher gets its own thread because its three-second sleep would otherwise hold up the
  // init functions.
  RegisterInit([] { std::thread(platform::Guarded(internal::startupFlusher)).detach(); });
  RegisterInit(&toollog::Init);
}

namespace internal {

Caller InitFunc::caller() const {
  if (callerPC == 0) return {};
  const std::vector<platform::stack::Frame> frames = platform::stack::Symbolize({&callerPC, 1});
  // The innermost frame comes first, so an inlined caller is named itself and not the function
  // that contains it.
  const platform::stack::SourcePosition& at = frames.front().position;
  return {platform::stack::QualifiedFunctionNames(frames).front(), at.file, at.line};
}

std::vector<InitFunc> InitFuncs() { return initFuncs(); }

size_t FlusherCount() {
  Flushers& r = registry();
  std::lock_guard lock(r.mu);
  return r.flushers.size();
}

platform::Error timeoutError(const Progress& p, std::span<const Source> sources,
                             Clock::time_point start, Clock::time_point now,
                             std::chrono::nanoseconds limit) {
  // Flushers run down to index 0; with none registered the index is 0 from the start.
  if (p.lastProcessedIdx == 0) return platform::Error();  // the last one finished meanwhile
  std::string profile;
  Clock::time_point prev = start;
  // Each duration runs from the previous finish. With three flushers, index 1 finished last,
  // finishes at 2s and 5s and now at 9s, flusher 2 took 2s, flusher 1 took 3s and flusher 0 is
  // taking 4s. The first duration includes any wait for the flushing lock.
  for (size_t i = p.finishTimes.size(); i-- > p.lastProcessedIdx;) {
    profile += platform::Sprintf("flusher %d took %v, source:\n%s\n", i, p.finishTimes[i] - prev,
                                 sources[i].Text());
    prev = p.finishTimes[i];
  }
  const size_t running = p.lastProcessedIdx - 1;
  profile += platform::Sprintf("flusher %d is taking %v, source:\n%s\n", running, now - prev,
                               sources[running].Text());
  return platform::Error::New(
      platform::Sprintf("tavrel.FlushWithTimeout: timed out, executing flush handlers exceeded %v "
                        "(%d flushers remaining), profile:\n%s",
                        limit, running, profile));
}

void SetInitStateForTest(uint32_t state) { initState.store(state); }

void flushLIFO(std::span<const std::function<void()>> list,
               const std::function<bool(size_t)>& progress) {
  std::lock_guard lock(flushingMu());
  flushing.store(true);
  for (size_t i = list.size(); i-- > 0;) {
    list[i]();
    if (progress && !progress(i)) break;
  }
  // Cleared while the lock is still held, so it cannot overwrite the true set by the next run.
  flushing.store(false);
}

void startupFlusher() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Flush();
}

}  // namespace internal

}  // namespace tavrel::base::tavrel
