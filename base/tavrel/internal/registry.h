// The registry's inner parts, for tests: the kept init functions with their callers, the state
// word behind Initialized, and the flusher run with its progress callback.
//
// Same thread-safety as tavrel.h; SetInitStateForTest is for tests of the initialised behaviour
// of other packages, which nothing else in the program may set.
#ifndef TAVREL_BASE_TAVREL_INTERNAL_REGISTRY_H_
#define TAVREL_BASE_TAVREL_INTERNAL_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/tavrel/internal/source.h"
#include "platform/error.h"
#include "platform/sync/chan.h"

namespace tavrel::base::tavrel::internal {

// The function that called RegisterInit: its qualified name ("tavrel3/base/x.init") and source
// position. Empty when
// the call stack does not tell.
struct Caller {
  std::string function;
  std::string file;
  int line = 0;
};

// One kept init function.
struct InitFunc {
  std::function<void()> f;
  uintptr_t callerPC = 0;  // inside the call of RegisterInit

  // Named from callerPC on first use, since reading debug information is slow for start-up.
  Caller caller() const;
};

// The init functions in registration order.
std::vector<InitFunc> InitFuncs();

// Sets the state word that Initialized reads (1: initialised).
void SetInitStateForTest(uint32_t state);

// The number of flushers registered so far.
size_t FlusherCount();

// The progress of one FlushWithTimeout, shared by the caller and its worker.
struct Progress {
  explicit Progress(size_t n) : finishTimes(n), lastProcessedIdx(n) {}

  std::mutex mu;
  std::vector<platform::Clock::time_point> finishTimes;  // guarded by mu; one per flusher
  size_t lastProcessedIdx;  // guarded by mu; the index that finished last, n while none has
};

// The answer of a FlushWithTimeout of limit, begun at start, whose timer fired at now: no error
// when every flusher had finished, otherwise the timeout error with the time each finished
// flusher took, in the order they ran, and how long the running one has been going.
// REQUIRES: p.mu held; sources parallel to p.finishTimes.
platform::Error timeoutError(const Progress& p, std::span<const Source> sources,
                             platform::Clock::time_point start, platform::Clock::time_point now,
                             std::chrono::nanoseconds limit);

// Holds the flushing lock while it runs list from the last to the first element; after each one
// calls progress with its index, when given, and stops when progress answers false.
void flushLIFO(std::span<const std::function<void()>> list,
               const std::function<bool(size_t)>& progress);

// Waits 3 seconds, then calls Flush once.
void startupFlusher();

}  // namespace tavrel::base::tavrel::internal

#endif  // TAVREL_BASE_TAVREL_INTERNAL_REGISTRY_H_
