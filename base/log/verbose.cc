#include "base/log/verbose.h"

#include <limits>
#include <span>
#include <vector>

#include "platform/stack/stack.h"

namespace tavrel::base::log::internal {
namespace {

// A cache key for the frame index of callerFrames(pc): 0 is the caller of the check itself when
// pc is a check's call, the innermost inlined call otherwise. Code addresses of user space fit in
// 56 bits on every 64-bit target we build for; the top byte tells the frames of one address apart.
// The cached "level" of a call site whose source file is unknown, which is never verbose. A
// vmodule level of -2147483648 at a known file reads as this too, and so is not verbose there
// even at that level: no check asks for one.
constexpr int32_t kUnknownFile = std::numeric_limits<int32_t>::min();

constexpr int kIndexShift = 56;
constexpr int kMaxIndex = 255;
static_assert(sizeof(uintptr_t) == 8, "call-site keys take the top byte of a 64-bit address");

uintptr_t frameKey(uintptr_t pc, int index) {
  return pc | static_cast<uintptr_t>(index) << kIndexShift;
}

bool keyable(uintptr_t pc, int index) { return pc >> kIndexShift == 0 && index <= kMaxIndex; }

// The source-level frames at pc, innermost first, without the check's own inlined bodies.
std::vector<platform::stack::Frame> callerFrames(uintptr_t pc) {
  const uintptr_t pcs[] = {pc};
  std::vector<platform::stack::Frame> frames = platform::stack::Symbolize(pcs);
  int check = 0;
  while (check < kInlinedCheckFrames && check < static_cast<int>(frames.size()) &&
         frames[check].position.file == kCheckFile) {
    ++check;
  }
  frames.erase(frames.begin(), frames.begin() + check);
  return frames;
}

}  // namespace

constinit verboseStorage verboseInstance;

struct verboseFlags::Frame {
  uintptr_t pc = 0;  // inside the call instruction
  int index = 0;     // among callerFrames(pc)
};

bool verboseSlow(int depth, Level level) {
  const auto returnAddress = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  return verbose().enabled(returnAddress, depth, level);
}

bool verboseFlags::enabled(uintptr_t returnAddress, int depth, int32_t level) {
  // The largest v shares its fast-path value with "patterns set" and comes here without any.
  if (moduleLength.load(std::memory_order_relaxed) == 0) {
    return v.load(std::memory_order_relaxed) >= level;
  }
  Frame frame;
  if (depth < 0 || !findFrame(returnAddress, depth, frame)) return false;
  const bool cacheable = keyable(frame.pc, frame.index);
  const uintptr_t key = frameKey(frame.pc, frame.index);
  if (cacheable) {
    if (const std::optional<int32_t> cached = moduleLevelCache.find(key)) {
      return *cached != kUnknownFile && *cached >= level;
    }
  }
  const std::vector<platform::stack::Frame> frames = callerFrames(frame.pc);
  const std::string file =
      frame.index < static_cast<int>(frames.size()) ? frames[frame.index].position.file : "";
  if (file.empty()) {
    // Code without debug information: remembered, so that it is not looked up again.
    if (cacheable) {
      std::lock_guard lock(mu);
      moduleLevelCache.store(key, kUnknownFile);
    }
    return false;
  }
  return levelForPC(cacheable ? key : 0, file) >= level;
}

bool verboseFlags::findFrame(uintptr_t returnAddress, int depth, Frame& frame) {
  const uintptr_t callPC = returnAddress - 1;
  if (depth == 0) {  // the common case needs no stack walk: V's caller holds the call
    frame = {callPC, 0};
    return true;
  }
  const std::vector<uintptr_t> pcs = platform::stack::CallerPCs(0);
  std::span<const uintptr_t> up(pcs);
  while (!up.empty() && up.front() != callPC) up = up.subspan(1);  // the walk's own frames
  int index = depth;
  for (uintptr_t pc : up) {
    const int n = framesAt(pc);
    if (index < n) {
      frame = {pc, index};
      return true;
    }
    index -= n;
  }
  return false;
}

int verboseFlags::framesAt(uintptr_t pc) {
  if (const std::optional<int32_t> n = framesAtPC.find(pc)) return *n;
  const int n = static_cast<int>(callerFrames(pc).size());
  std::lock_guard lock(mu);
  framesAtPC.store(pc, n);
  return n;
}

int32_t verboseFlags::levelForPC(uintptr_t key, std::string_view file) {
  if (key != 0) {
    if (const std::optional<int32_t> cached = moduleLevelCache.find(key)) return *cached;
  }
  std::lock_guard lock(mu);
  int32_t level = v.load(std::memory_order_relaxed);
  const std::string full = fullName(file);
  const std::string_view base = baseName(full);
  for (const modulePat& pattern : module) {
    if (pattern.match(full, base)) {
      level = pattern.level;
      break;
    }
  }
  if (key != 0) moduleLevelCache.store(key, level);
  return level;
}

void verboseFlags::setV(int32_t level) {
  std::lock_guard lock(mu);
  moduleLevelCache.clear();
  v.store(level, std::memory_order_relaxed);
  updateFastLevel();
}

platform::Error verboseFlags::setVModule(std::string_view text) {
  platform::Result<std::vector<modulePat>> patterns = parseVModule(text);
  if (!patterns.ok()) return patterns.error();
  std::lock_guard lock(mu);
  module = std::move(*patterns);
  moduleLevelCache.clear();
  moduleLength.store(static_cast<int32_t>(module.size()), std::memory_order_relaxed);
  updateFastLevel();
  return {};
}

void verboseFlags::updateFastLevel() {
  const bool patterns = moduleLength.load(std::memory_order_relaxed) != 0;
  // Release, after the cache was emptied: a check that sees the new patterns sees the new
  // cache generation too, and no level cached for earlier patterns.
  fastLevel.store(patterns ? kPatternsSet : v.load(std::memory_order_relaxed),
                  std::memory_order_release);
}

std::string verboseFlags::vModuleString() {
  std::lock_guard lock(mu);
  return formatVModule(module);
}

void verboseFlags::resetCache() {
  std::lock_guard lock(mu);
  moduleLevelCache.clear();
}

}  // namespace tavrel::base::log::internal
