#include "platform/os/watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/hooks.h"
#include "platform/syserror.h"
#include "platform/text/format.h"

namespace tavrel::platform::os {

namespace internal {

struct WatchdogState {
  pid_t pid = -1;
  int fd = -1;         // our end of the pipe; -1 once closed. Guarded by watchdogMutex().
  bool ended = false;  // reaped. Guarded by watchdogMutex().
};

}  // namespace internal

namespace {

using internal::WatchdogState;

std::mutex& watchdogMutex() {
  static std::mutex mu;
  return mu;
}

// The watchdogs not finished yet. Guarded by watchdogMutex().
std::vector<std::shared_ptr<WatchdogState>>& liveWatchdogs() {
  static auto* live = new std::vector<std::shared_ptr<WatchdogState>>();
  return *live;
}

// The watchdog's removals are retried this often, this far apart, while the processes that it
// killed end (one of them may still be writing into a directory).
constexpr int kRemoveAttempts = 40;
constexpr long kRemoveRetryNanos = 50'000'000;
// Deeper trees than this are not removed: every level holds a buffer on the stack.
constexpr int kMaxDepth = 64;
// At most this many linked directories are followed.
constexpr size_t kMaxLinked = 8;

// What follows runs in the watchdog process: async-signal-safe system calls only, no allocation.

// Removes name (relative to the directory at) and everything below it. True when it is gone.
bool removeTree(int at, const char* name, int depth) {
  if (unlinkat(at, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR || depth >= kMaxDepth) return false;
  const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  alignas(struct dirent64) char buffer[2048];
  for (long n; (n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* entry_name = entry->d_name;
      if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;
      removeTree(fd, entry_name, depth + 1);
    }
  }
  close(fd);
  return unlinkat(at, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Into dir: the directory that holds link's target when that directory lies directly in
// parent; false otherwise.
bool linkedDirectory(const WatchdogPlan::LinkedDir& linked, char (&dir)[PATH_MAX]) {
  const ssize_t n = readlink(linked.link.c_str(), dir, sizeof dir - 1);
  if (n <= 0) return false;
  dir[n] = '\0';
  char* last = std::strrchr(dir, '/');  // before the target's own name
  if (last == nullptr) return false;
  *last = '\0';
  const char* dir_parent_end = std::strrchr(dir, '/');
  if (dir_parent_end == nullptr || dir_parent_end[1] == '\0') return false;
  const size_t parent_length = static_cast<size_t>(dir_parent_end - dir);
  return parent_length == linked.parent.size() &&
         std::memcmp(dir, linked.parent.data(), parent_length) == 0;
}

[[noreturn]] void watch(int fd, const WatchdogPlan& plan) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);  // blocked by Start until the signals are ignored
  setpgid(0, 0);
  // Hold nothing of this process open (its output above all), only the pipe.
  if (fd > 0) syscall(SYS_close_range, 0u, static_cast<unsigned>(fd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0u, 0u);

  pid_t group = 0;
  for (;;) {
    pid_t message;
    const ssize_t n = read(fd, &message, sizeof message);
    if (n == sizeof message) {
      group = message;
    } else if (!(n < 0 && errno == EINTR)) {
      break;  // the end of the pipe: this process has finished or ended
    }
  }
  if (group > 0) kill(-group, SIGKILL);

  static char linked[kMaxLinked][PATH_MAX];
  size_t nlinked = 0;
  for (const WatchdogPlan::LinkedDir& link : plan.linked) {
    if (nlinked < kMaxLinked && linkedDirectory(link, linked[nlinked])) ++nlinked;
  }
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    bool removed = true;
    for (size_t i = 0; i < nlinked; ++i) removed &= removeTree(AT_FDCWD, linked[i], 0);
    for (const std::string& path : plan.remove) removed &= removeTree(AT_FDCWD, path.c_str(), 0);
    if (removed) break;
    const struct timespec pause = {0, kRemoveRetryNanos};
    nanosleep(&pause, nullptr);
  }
  _exit(0);
}

// "/a/b/" and "/a/b" alike as "/a/b".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Error checkPlan(const WatchdogPlan& plan) {
  const std::string self = "/proc/self/exe";
  const std::string args[] = {"watchdog"};
  if (Error e = CheckFile(kAccessExec, self, kOpStart, args)) return e.Wrap("start watchdog");
  for (const std::string& path : plan.remove) {
    if (Error e = CheckFile(kAccessRemove, path, kOpRemove)) return e.Wrap("remove " + path);
  }
  return Error();
}

// Closes state's end of the pipe, once.
void closePipe(WatchdogState& state) {
  std::lock_guard lock(watchdogMutex());
  if (state.fd >= 0) close(std::exchange(state.fd, -1));
}

Error waitForEnd(const std::shared_ptr<WatchdogState>& state) {
  const auto deadline = std::chrono::steady_clock::now() + kWatchdogFinishLimit;
  for (;;) {
    {
      std::lock_guard lock(watchdogMutex());
      if (state->ended) return Error();
    }
    const pid_t reaped = waitpid(state->pid, nullptr, WNOHANG);
    // Not ours to wait for any more: reaped by another thread's wait.
    if (reaped == state->pid || (reaped < 0 && errno == ECHILD)) {
      std::lock_guard lock(watchdogMutex());
      state->ended = true;
      std::erase(liveWatchdogs(), state);
      return Error();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New(
          Sprintf("watchdog %d: still running after %v", state->pid, kWatchdogFinishLimit));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<Watchdog> Watchdog::Start(WatchdogPlan plan) {
  if (Error e = checkPlan(plan)) return e;
  for (WatchdogPlan::LinkedDir& link : plan.linked) {
    link.parent = withoutTrailingSlashes(std::move(link.parent));
  }
  int fds[2];
  // A socket pair rather than a pipe: Guard's send to a watchdog that has gone fails with EPIPE
  // instead of raising SIGPIPE.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return ErrnoError("start watchdog: socketpair", errno);
  }
  auto state = std::make_shared<WatchdogState>();
  // Registered before the fork, so that FinishWatchdogs never misses a started watchdog.
  std::lock_guard lock(watchdogMutex());
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    watch(fds[1], plan);
  }
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0) setpgid(pid, pid);  // as the watchdog does itself, so that it holds on return
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return ErrnoError("start watchdog: fork", err);
  }
  state->pid = pid;
  state->fd = fds[0];
  liveWatchdogs().push_back(state);
  return Watchdog(std::move(state));
}

Watchdog::Watchdog(Watchdog&& other) noexcept : state_(std::move(other.state_)) {}

Watchdog& Watchdog::operator=(Watchdog&& other) noexcept {
  if (this != &other) {
    (void)Finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

Watchdog::~Watchdog() { (void)Finish(); }

pid_t Watchdog::pid() const {
  if (!state_) return -1;
  std::lock_guard lock(watchdogMutex());
  return state_->ended ? -1 : state_->pid;
}

Error Watchdog::Guard(pid_t pgid) {
  std::lock_guard lock(watchdogMutex());
  if (!state_ || state_->fd < 0) return Error::New("watchdog: finished");
  for (;;) {
    const ssize_t n = send(state_->fd, &pgid, sizeof pgid, MSG_NOSIGNAL);
    if (n == sizeof pgid) return Error();
    if (n < 0 && errno == EINTR) continue;
    return ErrnoError(Sprintf("watchdog %d", state_->pid), n < 0 ? errno : EIO);
  }
}

Error Watchdog::Finish() {
  if (!state_) return Error();
  closePipe(*state_);
  return waitForEnd(state_);
}

void FinishWatchdogs() {
  std::vector<std::shared_ptr<WatchdogState>> live;
  {
    std::lock_guard lock(watchdogMutex());
    live = liveWatchdogs();
  }
  for (const auto& state : live) closePipe(*state);
  for (const auto& state : live) (void)waitForEnd(state);
}

}  // namespace tavrel::platform::os
