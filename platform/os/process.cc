#include "platform/os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/hooks.h"
#include "platform/syserror.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::platform::os {

namespace {

// The child's first descriptor after the standard streams.
constexpr int kFirstInherited = 3;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// What the child does before it runs the program: standard streams on /dev/null (or standard
// error into a file), the inherited descriptors from 3 on, every other descriptor closed, no signal
// blocked and every signal at its default action (the caller's threads may block or ignore signals
// that the program expects to receive), and optionally a process group of its own.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }

  // Records the steps, with inherited the copies of options.inherited_fds to move to 3, 4, ...;
  // 0 or the errno value of the first step that could not be recorded.
  int Prepare(const StartOptions& options, std::span<const int> inherited) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    int err = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) err = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (err == 0 && options.stderr_path.empty()) {
      err = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    } else if (err == 0) {
      err = posix_spawn_file_actions_addopen(&actions_, 2, options.stderr_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    }
    for (size_t i = 0; err == 0 && i < inherited.size(); ++i) {
      err = posix_spawn_file_actions_adddup2(&actions_, inherited[i], kFirstInherited + i);
    }
    if (err == 0) {
      err = posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstInherited + inherited.size());
    }
    if (err == 0) err = posix_spawnattr_setsigmask(&attr_, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr_, &all);
    if (err == 0) err = posix_spawnattr_setpgroup(&attr_, 0);
    if (err == 0) err = posix_spawnattr_setflags(&attr_, flags);
    return err;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Copies of fds at kFirstInherited + fds.size() or above, close-on-exec, so that moving them into
// place in the child never overwrites one still to be moved. Closes them when it goes.
class InheritedCopies {
 public:
  InheritedCopies() = default;
  InheritedCopies(const InheritedCopies&) = delete;
  InheritedCopies& operator=(const InheritedCopies&) = delete;
  ~InheritedCopies() {
    for (int fd : copies_) close(fd);
  }

  // 0, or the errno value of the copy that failed.
  int Make(std::span<const int> fds) {
    for (int fd : fds) {
      const int copy = fcntl(fd, F_DUPFD_CLOEXEC, kFirstInherited + static_cast<int>(fds.size()));
      if (copy < 0) return errno;
      copies_.push_back(copy);
    }
    return 0;
  }
  std::span<const int> fds() const { return copies_; }

 private:
  std::vector<int> copies_;
};

// The caller's environment with the assignments of overrides in place of its own of the same
// names. The strings stay owned by environ and overrides.
std::vector<char*> childEnvironment(const std::vector<std::string>& overrides) {
  auto name = [](std::string_view assignment) {
    return assignment.substr(0, assignment.find('='));
  };
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view own = name(*entry);
    if (std::ranges::none_of(overrides, [&](const std::string& o) { return name(o) == own; })) {
      envp.push_back(*entry);
    }
  }
  for (const std::string& o : overrides) envp.push_back(const_cast<char*>(o.c_str()));
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

std::vector<std::string> ProgramArguments() {
  Result<std::string> cmdline = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!cmdline.ok()) return args;
  // Each argument ends with a zero byte.
  for (std::string_view rest = *cmdline; !rest.empty();) {
    const size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return args;
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return Error::New(Sprintf("%q: not an executable file", name));
  }
  const char* path_list = std::getenv("PATH");
  // An empty PATH names no directory, while an empty entry in a list names the current one.
  const std::vector<std::string_view> dirs = path_list != nullptr && *path_list != '\0'
                                                 ? text::Split(path_list, ':')
                                                 : std::vector<std::string_view>();
  for (std::string_view dir : dirs) {
    std::string path = std::string(dir.empty() ? "." : dir).append("/").append(name);
    if (isExecutableFile(path)) return path;
  }
  return Error::New(Sprintf("%q: executable file not found in PATH", name));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(std::exchange(other.group_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, -1);
    group_ = std::exchange(other.group_, false);
  }
  return *this;
}

Child::~Child() { killAndReap(); }

void Child::killAndReap() {
  if (pid_ < 0) return;
  static_cast<void>(Kill());
  static_cast<void>(Wait());
}

Error Child::Kill() {
  if (pid_ < 0) return Error::New("kill: no child process");
  const pid_t target = group_ ? -pid_ : pid_;
  if (kill(target, SIGKILL) != 0) return ErrnoError(Sprintf("kill %d", target), errno);
  return Error();
}

std::optional<int> Child::Ended() const {
  if (pid_ < 0) return std::nullopt;
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  // The wait status that waitpid would give.
  return info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
}

Result<int> Child::Wait() {
  if (pid_ < 0) return Error::New("wait: no child process");
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  const int err = errno;
  // Reaped, or not ours to wait for: either way the id may now be reused, so never signal it.
  const pid_t pid = std::exchange(pid_, -1);
  if (reaped < 0) return ErrnoError(Sprintf("wait %d", pid), err);
  return status;
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    if (name == nullptr) return Sprintf("signal %d", WTERMSIG(status));
    return Sprintf("signal %d (SIG%s)", WTERMSIG(status), name);
  }
  return Sprintf("wait status %d", status);
}

Result<Child> StartProcess(std::string_view name, std::span<const std::string> args,
                           const StartOptions& options) {
  Result<std::string> path = name.find('/') == std::string_view::npos
                                 ? LookPath(name)
                                 : Result<std::string>(std::string(name));
  if (!path.ok()) return path.error();
  const std::string what = "start " + *path;
  if (Error e = CheckFile(kAccessExec, *path, kOpStart, args)) return e.Wrap(what);
  if (!options.stderr_path.empty()) {
    if (Error e = CheckFile(kAccessWrite, options.stderr_path, kOpOpen)) {
      return e.Wrap("open " + options.stderr_path);
    }
  }

  std::string program(name);
  std::vector<char*> argv{program.data()};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = childEnvironment(options.env);
  InheritedCopies inherited;
  SpawnSetup setup;
  pid_t pid = -1;
  int err = inherited.Make(options.inherited_fds);
  if (err == 0) err = setup.Prepare(options, inherited.fds());
  if (err == 0) {
    err = posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  }
  if (err != 0) return ErrnoError(what, err);
  return Child(pid, options.own_process_group);
}

}  // namespace tavrel::platform::os
