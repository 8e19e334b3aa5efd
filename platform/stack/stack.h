// Source positions and program counters of the calling thread's stack.
//
// CallerPosition tells where a caller up the stack is; CallerPCs captures the raw program
// counters of the calling thread cheaply, and Symbolize turns them into frames later. Inlined
// calls count as frames of their own, so depths follow the source-level call chain. Positions
// come from the executable's debug information, read once per process on first use (tens of
// milliseconds); file paths are relative to the repository root ("log/log.cc"). Depths are exact
// when callers keep their frames, as the build's -fno-optimize-sibling-calls ensures. All
// functions are safe to call from any thread.
#ifndef TAVREL_PLATFORM_STACK_STACK_H_
#define TAVREL_PLATFORM_STACK_STACK_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrel::platform::stack {

// A place in the source. function is the symbol as the debug information records it (the
// mangled name for most C++ functions; for a machine function the symbol table's mangled name
// where the debug information has only a bare one); empty when unknown.
struct SourcePosition {
  std::string file;
  int line = 0;
  std::string function;
};

// The position of the frame depth levels above the caller of CallerPosition: with depth 0, the
// calling function at the line of this call; with 1, the function that called it, at the line
// of that call; and so on. An inlined call counts as one level like any other. Returns nullopt
// when the stack is not that deep or the frame's source position is unknown.
std::optional<SourcePosition> CallerPosition(int depth);

// Program counters of the calling thread, innermost first, leaving out skip frames: with skip 0
// the first one lies in the caller of CallerPCs. Inlined calls have no program counter of their
// own, so skip counts machine frames here. Each counter lies inside a call instruction (one byte
// before the return address), which is where Symbolize looks.
std::vector<uintptr_t> CallerPCs(int skip);

// Fills room with the return addresses of the calling thread, innermost first, leaving out skip
// frames: with skip 0 the first lies in the caller of ReturnAddresses. Returns how many it wrote,
// room.size() when the stack may go on beyond it. To symbolise a return address, give
// Symbolize the address less one. Takes no lock.
size_t ReturnAddresses(int skip, std::span<uintptr_t> room);

// One frame of a symbolised stack.
struct Frame {
  uintptr_t pc = 0;
  // Start address of the machine function that holds pc; 0 when unknown.
  uintptr_t entry = 0;
  // File empty and line 0 when unknown.
  SourcePosition position;
  // A call inlined into the function of the next frame, which has the same pc.
  bool inlined = false;
};

// The frames at pcs, innermost first; the calls inlined at a pc come first, innermost first, then
// the machine function that holds it. Every pc gives at least one frame.
std::vector<Frame> Symbolize(std::span<const uintptr_t> pcs);

// Whether the frame is the run time's own: code of the shared objects of the C and C++ run time
// (the dynamic loader, the C library with the thread start routine, libstdc++, libgcc_s, the
// sanitizers' run times), known by their file names, and of the stack facility itself. Code of
// any other shared object is not, whether or not anything names it.
bool IsRuntimeFrame(const Frame& frame);

}  // namespace tavrel::platform::stack

#endif  // TAVREL_PLATFORM_STACK_STACK_H_
