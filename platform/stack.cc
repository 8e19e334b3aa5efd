#include "platform/stack.h"

#include <backtrace.h>

namespace tavrel::platform {
namespace {

void ignoreError(void*, const char*, int) {}

int ignoreFrame(void*, uintptr_t, const char*, int, const char*) { return 0; }

// The process-wide libbacktrace state; null only when it cannot be allocated. Errors in reading
// the executable leave the positions unknown. The debug information is read here, once, while
// the state is made: libbacktrace would otherwise read it at the first lookup, racing other
// threads' first lookups through synchronisation that thread checkers cannot see.
backtrace_state* processState() {
  static backtrace_state* const state = [] {
    backtrace_state* made = backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
    if (made != nullptr) {
      backtrace_pcinfo(made, reinterpret_cast<uintptr_t>(&ignoreFrame), ignoreFrame, ignoreError,
                       nullptr);
    }
    return made;
  }();
  return state;
}

SourcePosition sourcePosition(const char* file, int line, const char* function) {
  return SourcePosition{file != nullptr ? file : "", line, function != nullptr ? function : ""};
}

struct PositionSearch {
  int framesToPass;
  std::optional<SourcePosition> found;
};

int positionFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* search = static_cast<PositionSearch*>(data);
  if (search->framesToPass-- > 0) return 0;
  if (file != nullptr) search->found = sourcePosition(file, line, function);
  return 1;
}

int addPC(void* data, uintptr_t pc) {
  if (pc == ~uintptr_t{0}) return 1;  // the zero return address that ends the stack, less one
  static_cast<std::vector<uintptr_t>*>(data)->push_back(pc);
  return 0;
}

int addFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  static_cast<std::vector<Frame>*>(data)->push_back(
      Frame{pc, 0, sourcePosition(file, line, function), false});
  return 0;
}

void setSymbol(void* data, uintptr_t, const char* name, uintptr_t start, uintptr_t) {
  auto* frame = static_cast<Frame*>(data);
  frame->entry = start;
  if (frame->position.function.empty() && name != nullptr) frame->position.function = name;
}

// Appends the frames at pc: the calls inlined there, then the machine function that holds it,
// whose symbol table entry gives the start address and, lacking debug information, the name.
void appendFrames(backtrace_state* state, uintptr_t pc, std::vector<Frame>& frames) {
  const size_t first = frames.size();
  backtrace_pcinfo(state, pc, addFrame, ignoreError, &frames);
  if (frames.size() == first) frames.push_back(Frame{pc, 0, SourcePosition{}, false});
  Frame& function = frames.back();
  backtrace_syminfo(state, pc, setSymbol, ignoreError, &function);
  for (size_t i = first; i + 1 < frames.size(); ++i) {
    frames[i].entry = function.entry;
    frames[i].inlined = true;
  }
}

}  // namespace

// These two are kept out of line: the walks count from their own frames.
[[gnu::noinline]] std::optional<SourcePosition> CallerPosition(int depth) {
  backtrace_state* state = processState();
  if (state == nullptr || depth < 0) return std::nullopt;
  PositionSearch search{depth + 1, std::nullopt};
  backtrace_full(state, 0, positionFrame, ignoreError, &search);
  return search.found;
}

[[gnu::noinline]] std::vector<uintptr_t> CallerPCs(int skip) {
  std::vector<uintptr_t> pcs;
  backtrace_state* state = processState();
  if (state == nullptr || skip < 0) return pcs;
  backtrace_simple(state, skip + 1, addPC, ignoreError, &pcs);
  return pcs;
}

std::vector<Frame> Symbolize(std::span<const uintptr_t> pcs) {
  std::vector<Frame> frames;
  backtrace_state* state = processState();
  for (uintptr_t pc : pcs) {
    if (state != nullptr) {
      appendFrames(state, pc, frames);
    } else {
      frames.push_back(Frame{pc, 0, SourcePosition{}, false});
    }
  }
  return frames;
}

}  // namespace tavrel::platform
