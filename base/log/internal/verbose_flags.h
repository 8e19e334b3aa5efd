// The verbosity settings behind V: the global level v, the vmodule patterns and the cache of
// call-site levels.
//
// The process has one instance, verbose(), which is never destroyed, so that checks made while
// the process exits still find it. Every member function is safe to call from any thread:
// v, moduleLength and fastLevel are read atomically without the lock, cache hits take no lock, and
// mu serialises every change together with the filling of the cache, so that a level computed from
// old settings is never stored for new ones.
#ifndef TAVREL_BASE_LOG_INTERNAL_VERBOSE_FLAGS_H_
#define TAVREL_BASE_LOG_INTERNAL_VERBOSE_FLAGS_H_

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/internal/level_cache.h"
#include "base/log/internal/vmodule.h"
#include "platform/error.h"

namespace tavrel::base::log::internal {

class verboseFlags {
 public:
  constexpr verboseFlags() = default;

  // Whether verbose logging at level is on for the frame depth source-level frames above the
  // caller of V or VDepth, whose inlined body made the call that returns to returnAddress.
  // False when there is no such frame or its source file is unknown.
  bool enabled(uintptr_t returnAddress, int depth, int32_t level);

  // The level at the call site with the given cache key, whose source path (repository-relative,
  // "base/log/x.cc") is file: the first matching pattern's, else v. Key 0 is never cached.
  int32_t levelForPC(uintptr_t key, std::string_view file);

  // Sets v and empties the cache.
  void setV(int32_t level);

  // Replaces the patterns with those of text (see parseVModule) and empties the cache; on an
  // error nothing changes.
  [[nodiscard]] platform::Error setVModule(std::string_view text);

  // The patterns as "pattern=N,...".
  std::string vModuleString();

  // Drops every cached level; the start-up's fresh cache.
  void resetCache();

  std::atomic<int32_t> v{0};             // written under mu
  std::atomic<int32_t> moduleLength{0};  // module.size(), written under mu

  // What V needs in one load, written under mu with v and moduleLength: v while there are no
  // patterns, kPatternsSet while there are. It is the largest level, so that one comparison
  // answers the common "not verbose"; while v itself is that level, checks take the longer way.
  static constexpr int32_t kPatternsSet = std::numeric_limits<int32_t>::max();
  std::atomic<int32_t> fastLevel{0};

 private:
  struct Frame;
  // The frame to answer for and its cache key; false when the stack has no such frame.
  bool findFrame(uintptr_t returnAddress, int depth, Frame& frame);
  // How many source-level frames the machine frame at pc holds (inlined calls and itself).
  int framesAt(uintptr_t pc);

  // Updates fastLevel after a change of v or module. REQUIRES: mu.
  void updateFastLevel();

  std::mutex mu;
  std::vector<modulePat> module;  // guarded by mu
  LevelCache moduleLevelCache;    // filled and cleared under mu
  LevelCache framesAtPC;          // pc -> framesAt(pc), filled under mu, never cleared
};

// Storage for the process's instance that is never destroyed.
union verboseStorage {
  constexpr verboseStorage() : flags() {}
  ~verboseStorage() {}
  verboseFlags flags;
};
extern constinit verboseStorage verboseInstance;

// The process's instance.
inline verboseFlags& verbose() { return verboseInstance.flags; }

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_VERBOSE_FLAGS_H_
