#include "platform/stack/stack.h"

#include <backtrace.h>
#include <dlfcn.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string_view>

namespace tavrel::platform::stack {
namespace {

void ignoreError(void*, const char*, int) {}

// The process-wide libbacktrace state (null only when it cannot be allocated) and the lock that
// serialises its use. libbacktrace reads the debug information lazily, one compilation unit at a
// time; taking lookups one at a time keeps that simple and visible to thread checkers, at a cost
// of microseconds per lookup. Errors in reading the executable leave the positions unknown.
struct Symbolizer {
  std::mutex mu;
  backtrace_state* const state = backtrace_create_state(nullptr, /*threaded=*/0, ignoreError,
                                                        nullptr);  // guarded by mu
};

Symbolizer& symbolizer() {
  static Symbolizer* const symbolizer = new Symbolizer();  // lives as long as the process
  return *symbolizer;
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

struct Room {
  std::span<uintptr_t> room;
  size_t filled = 0;
};

int addReturnAddress(void* data, uintptr_t pc) {
  if (pc == ~uintptr_t{0}) return 1;  // the zero return address that ends the stack, less one
  auto* room = static_cast<Room*>(data);
  room->room[room->filled++] = pc + 1;  // libbacktrace hands out return addresses less one
  return room->filled == room->room.size() ? 1 : 0;
}

int addFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  static_cast<std::vector<Frame>*>(data)->push_back(
      Frame{pc, 0, sourcePosition(file, line, function), false});
  return 0;
}

// The shared objects of the C and C++ run time, by the start of their file names: the dynamic
// loader and the kernel's virtual object, the C library and its parts, the C++ library and GCC's
// support library, and the sanitizers' run times.
constexpr std::string_view kRuntimeObjects[] = {
    "ld-linux",   "linux-vdso.so", "libc.so",      "libm.so",     "libpthread.so",
    "libdl.so",   "librt.so",      "libstdc++.so", "libgcc_s.so", "libasan.so",
    "libtsan.so", "libubsan.so",   "liblsan.so",
};

bool isRuntimeObject(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return std::any_of(std::begin(kRuntimeObjects), std::end(kRuntimeObjects),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

bool isMangled(std::string_view name) { return name.starts_with("_Z"); }

// The symbol table names local functions (lambdas, code in anonymous namespaces) by their
// mangled, fully qualified names, where the debug information has only their bare names.
void setSymbol(void* data, uintptr_t, const char* name, uintptr_t start, uintptr_t) {
  auto* frame = static_cast<Frame*>(data);
  frame->entry = start;
  if (name == nullptr) return;
  std::string& function = frame->position.function;
  if (function.empty() || (!isMangled(function) && isMangled(name))) function = name;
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
  Symbolizer& s = symbolizer();
  if (s.state == nullptr || depth < 0) return std::nullopt;
  PositionSearch search{depth + 1, std::nullopt};
  std::lock_guard lock(s.mu);
  backtrace_full(s.state, 0, positionFrame, ignoreError, &search);
  return search.found;
}

[[gnu::noinline]] std::vector<uintptr_t> CallerPCs(int skip) {
  std::vector<uintptr_t> pcs;
  Symbolizer& s = symbolizer();
  if (s.state == nullptr || skip < 0) return pcs;
  std::lock_guard lock(s.mu);
  backtrace_simple(s.state, skip + 1, addPC, ignoreError, &pcs);
  return pcs;
}

[[gnu::noinline]] size_t ReturnAddresses(int skip, std::span<uintptr_t> room) {
  backtrace_state* const state = symbolizer().state;
  if (state == nullptr || skip < 0 || room.empty()) return 0;
  Room search{room};
  // A plain walk reads no debug information, so it needs no lock.
  backtrace_simple(state, skip + 1, addReturnAddress, ignoreError, &search);
  return search.filled;
}

std::vector<Frame> Symbolize(std::span<const uintptr_t> pcs) {
  std::vector<Frame> frames;
  Symbolizer& s = symbolizer();
  std::lock_guard lock(s.mu);
  for (uintptr_t pc : pcs) {
    if (s.state != nullptr) {
      appendFrames(s.state, pc, frames);
    } else {
      frames.push_back(Frame{pc, 0, SourcePosition{}, false});
    }
  }
  return frames;
}

bool IsRuntimeFrame(const Frame& frame) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(frame.pc), &info) != 0 && info.dli_fname != nullptr &&
      isRuntimeObject(info.dli_fname)) {
    return true;
  }
  return frame.position.function.starts_with("backtrace_") ||
         frame.position.file.find("libbacktrace/") != std::string::npos;
}

}  // namespace tavrel::platform::stack
