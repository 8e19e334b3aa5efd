// Termination requests (SIGINT, SIGTERM, SIGHUP) as a Signal that tasks can wait on.
//
// WatchTermination is called once, by the main thread before it starts any other thread; the
// Signal it returns may then be watched from any thread.
#ifndef TAVREL_PLATFORM_OS_TERMINATION_H_
#define TAVREL_PLATFORM_OS_TERMINATION_H_

#include "platform/sync/chan.h"

namespace tavrel::platform::os {

// Blocks the termination signals in the calling thread, and so in every thread it starts later,
// and has a thread of its own wait for them: the first one closes the returned Signal, so that
// the program can wind down in order; a second one runs lastResort (when given) on that thread
// and then ends the process at once with status 1 (_exit: no exit functions, no waiting for
// other threads). lastResort must not wait for other threads; it may run while they hold locks.
// Child processes start with no signal blocked. Later calls return the same Signal and ignore
// their argument.
const Signal& WatchTermination(void (*lastResort)() = nullptr);

}  // namespace tavrel::platform::os

#endif  // TAVREL_PLATFORM_OS_TERMINATION_H_
