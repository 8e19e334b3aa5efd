// A watchdog: a small process that cleans up after this one, however this one ends.
//
// Start forks a process that holds the read end of a pipe whose only write end stays here
// (close-on-exec, and closed in every process that the platform starts). When the pipe closes,
// because Finish was called or because this process ended in any way (SIGKILL included), the
// watchdog kills the process group given to Guard with SIGKILL, removes the directories that
// the plan's links point into, then the plan's paths with everything below them, and ends. It
// leads a process group of its own and ignores the termination signals, so that neither a
// terminal's Ctrl-C nor a signal sent to this process's group ends it before it has cleaned up.
// The fork copies only the calling thread of a process that runs others, so the watchdog makes
// nothing but async-signal-safe system calls.
//
// All methods, and FinishWatchdogs, are safe to call from any thread.
#ifndef TAVREL_PLATFORM_OS_WATCHDOG_H_
#define TAVREL_PLATFORM_OS_WATCHDOG_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tavrel::platform::os {

namespace internal {
struct WatchdogState;
}

// How long Finish and FinishWatchdogs wait for a watchdog to end. The watchdog itself gives its
// removals two seconds while the killed processes end.
inline constexpr std::chrono::seconds kWatchdogFinishLimit{5};

struct WatchdogPlan {
  // Removed at the end with everything below them, as RemoveAll does.
  std::vector<std::string> remove{};
  // A symbolic link whose target lies in a directory of parent: that directory is removed at the
  // end too (before the paths of remove, which may hold the link). A link whose target lies
  // elsewhere, or that does not exist then, is left alone.
  struct LinkedDir {
    std::string link;
    std::string parent;
  };
  std::vector<LinkedDir> linked{};
};

class Watchdog {
 public:
  // Starts the watchdog for plan. Consults the file hook with kAccessExec, "/proc/self/exe" and
  // kOpStart (args: "watchdog"), and with kAccessRemove and kOpRemove for every path of the plan;
  // a refusal fails the start, as does a failed pipe or fork.
  [[nodiscard]] static Result<Watchdog> Start(WatchdogPlan plan);

  Watchdog(Watchdog&&) noexcept;
  Watchdog& operator=(Watchdog&&) noexcept;
  // Finishes the watchdog.
  ~Watchdog();

  // The watchdog's process id; -1 once it has ended.
  pid_t pid() const;

  // Has the watchdog kill the process group pgid at the end (the latest group given wins).
  // Fails when the watchdog has ended.
  [[nodiscard]] Error Guard(pid_t pgid);

  // Closes the pipe, so that the watchdog cleans up now, and waits for it to end (at most
  // kWatchdogFinishLimit). Later calls do nothing. Fails when it has not ended in time.
  [[nodiscard]] Error Finish();

 private:
  explicit Watchdog(std::shared_ptr<internal::WatchdogState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::WatchdogState> state_;  // null once moved from
};

// Finishes every watchdog of this process at once, for an exit that skips the usual clean-up.
void FinishWatchdogs();

}  // namespace tavrel::platform::os

#endif  // TAVREL_PLATFORM_OS_WATCHDOG_H_
