// The stacks of every thread of the process at once, for the last words of a dying process.
//
// The calling thread walks its own stack; every other thread of /proc/self/task is sent a signal
// (kAnswerSignal) whose handler walks the interrupted thread's frame pointers into a buffer made
// ready beforehand: no lock, no allocation, no symbolisation in the handler, since the
// interrupted thread may hold any of them. The handler is installed with SA_RESTART on first use;
// calls that a signal interrupts anyway (sleeps, waits with a time-out) must retry on EINTR.
// Frames of code built without frame pointers (the C library's) may hide their caller's frame. A
// thread that blocks the signal, or does not answer within the wait, is counted as silent. One
// capture runs at a time; safe to call from any thread.
#ifndef TAVREL_PLATFORM_STACK_ALL_THREADS_H_
#define TAVREL_PLATFORM_STACK_ALL_THREADS_H_

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::platform::stack {

// The signal that asks a thread for its stack.
inline const int kAnswerSignal = SIGRTMIN + 7;

// One distinct stack and the number of threads that were found in it.
struct StackGroup {
  std::vector<uintptr_t> returnAddresses;  // innermost first
  int threads = 0;
};

struct AllStacks {
  std::vector<StackGroup> groups;  // the most shared stack first
  int silent = 0;                  // threads that gave no stack
};

// Captures every thread's stack, waiting at most wait for the others' answers.
AllStacks CaptureAllStacks(std::chrono::milliseconds wait = std::chrono::seconds(1));

// The text of a capture: "threads: total N" (", M silent" when some gave no stack), then per
// group a line "K @ 0x... 0x..." with its count and addresses, the group's frame lines as in
// stack_text.h, and a blank line.
std::string AllStacksText(const AllStacks& stacks);

}  // namespace tavrel::platform::stack

#endif  // TAVREL_PLATFORM_STACK_ALL_THREADS_H_
