// Stacks of the calling thread, captured as program counters or as stack text.
//
// A Stack is cheap to capture (return addresses only) and is named when its String is first
// asked for; an ArgStack also carries the platform's stack text of the thread (see
// platform/stack/stack_text.h), produced at capture time. In every capture call, skip counts
// frames above the caller of the capture call: 0 makes the stack start at the code that called
// it. Formatting either with "%v" gives its String. All functions are safe to call from any
// thread; StartUp runs once at start-up, before the other calls of the package are used.
#ifndef TAVREL_BASE_STACKDUMP_STACKDUMP_H_
#define TAVREL_BASE_STACKDUMP_STACKDUMP_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::base::stackdump {

// A captured stack as return addresses, innermost (the call site) first.
struct Stack {
  std::vector<uintptr_t> PC;

  // One entry per frame, innermost first, without the outermost frame, the run time's frames
  // and code outside the repository: "name()\n\tfile:line +0xoffset\n" for a function,
  // "name(...)\n\tfile:line\n" for a call inlined into the next frame's function and
  // "name\n\tpc=0xaddress\n" where nothing but the address is known. Symbolises on first use of
  // the process (reading the debug information).
  std::string String() const;
};

// A captured stack as the platform's stack text of the thread, with the same stack as return
// addresses.
struct ArgStack {
  std::string Text;
  std::vector<uintptr_t> PC;

  // Text unchanged.
  std::string String() const { return Text; }
};

// The return addresses from skip frames above the caller on; the whole stack, however deep.
std::vector<uintptr_t> CallerPC(int skip);

// The platform's stack text of the calling thread: its first line, then the frames from skip
// frames above the caller on, and the closing blank line.
std::string CallerText(int skip);

// CallerText and CallerPC of the same frames.
ArgStack CallerWithArgs(int skip);

// The Stack of CallerPC.
Stack Caller(int skip);

// Learns, by comparing return addresses and without symbolising, whether the platform's stack
// text includes the frame of the routine that makes it. Idempotent; CallerText runs it itself
// when it has not run.
void StartUp();

}  // namespace tavrel::base::stackdump

#endif  // TAVREL_BASE_STACKDUMP_STACKDUMP_H_
