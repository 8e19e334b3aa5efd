// Small sequential numbers for threads, as log lines and stack texts show them.
//
// A thread gets its number the first time it asks: the process's main thread always 1, the
// others 2, 3, ... in the order of their first use. A number is stable for the life of its
// thread and never given to another thread. Safe to call from any thread.
#ifndef TAVREL_PLATFORM_OS_THREAD_NUMBER_H_
#define TAVREL_PLATFORM_OS_THREAD_NUMBER_H_

namespace tavrel::platform::os {

// The calling thread's number.
int ThreadNumber();

}  // namespace tavrel::platform::os

#endif  // TAVREL_PLATFORM_OS_THREAD_NUMBER_H_
