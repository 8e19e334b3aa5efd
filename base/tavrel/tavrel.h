// The init and flush registry of the process.
//
// Packages hand in two kinds of callbacks while the process starts: init functions
// (RegisterInit), kept for a process initialiser that would run them once the command line is
// parsed, and flushers (OnFlush), which Flush and FlushWithTimeout run newest first whenever
// buffered output must reach its destination, above all at exit. This program has no process
// initialiser: init functions are kept but never run, and Initialized stays false.
//
// RegisterInit is for package start-up, which is single-threaded. OnFlush, Flush,
// FlushWithTimeout, IsFlushing and Initialized are safe to call from any thread. Runs of flushers
// never overlap: a second Flush waits for the first. A flusher must not itself call Flush or
// FlushWithTimeout.
#ifndef TAVREL_BASE_TAVREL_TAVREL_H_
#define TAVREL_BASE_TAVREL_TAVREL_H_

#include <chrono>
#include <functional>
#include <memory>

#include "platform/error.h"
#include "platform/sync/chan.h"

namespace tavrel::base::tavrel {

// Keeps f, with the position of RegisterInit's caller, for the process initialiser.
void RegisterInit(std::function<void()> f);

// Whether the process initialiser has finished: false for the life of this program.
bool Initialized();

// Adds f to the flushers, with the calling thread's stack as where it came from. A function
// registered twice runs twice.
void OnFlush(std::function<void()> f);

// Runs every flusher registered so far, newest first, without a time limit.
void Flush();

// Whether flushers are running now; never waits. Read from a flag set while they run, not from a
// try-lock on the lock they hold, so that a flusher asking on its own thread hears true.
bool IsFlushing();

// What FlushWithTimeout hands back.
struct FlushOutcome {
  // Closed once the run of flushers has ended, which may be after the timeout.
  std::shared_ptr<const platform::Signal> done;
  // "tavrel.FlushWithTimeout: timed out, ..." with the time each finished flusher took and how
  // long the running one has been going, when the flushers did not finish within the limit.
  platform::Error err;
};

// Runs the flushers newest first on a thread of its own and waits at most limit for them. When
// the limit passes, the running flusher may finish but no further one starts.
FlushOutcome FlushWithTimeout(std::chrono::nanoseconds limit);

// The package's start-up: runs base/toollog's, then registers two init functions: the start of
// the start-up flusher (a background thread that flushes once after 3 seconds) and the usage
// record's Init. Later calls do nothing.
void Start();

}  // namespace tavrel::base::tavrel

#endif  // TAVREL_BASE_TAVREL_TAVREL_H_
