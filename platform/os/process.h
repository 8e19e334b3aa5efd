// Starting child processes and finding executables on the search path.
//
// Start runs an executable with the caller's environment (some of it replaced, when asked) and
// working directory and with its
// standard input, output and error on /dev/null (standard error optionally into a file); every
// start first consults the file hook with kAccessExec, the program's path, kOpStart and the
// arguments. The child may lead a process group of its own, so that everything it starts can be
// killed with it. LookPath and Start are safe to call from any thread; a Child is used by one
// thread at a time.
#ifndef TAVREL_PLATFORM_OS_PROCESS_H_
#define TAVREL_PLATFORM_OS_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tavrel::platform::os {

// The program's command line, program name first, as /proc/self/cmdline gives it; empty when it
// cannot be read.
std::vector<std::string> ProgramArguments();

// The path that a shell would run for name: name itself when it contains a slash and is an
// executable regular file, otherwise the first executable regular file called name in the
// directories of PATH (an empty entry meaning the working directory). Fails with
// "\"<name>\": executable file not found in PATH" or "\"<name>\": not an executable file".
[[nodiscard]] Result<std::string> LookPath(std::string_view name);

struct StartOptions {
  // Start the child as the leader of a new process group: Kill then signals the whole group,
  // and a terminal's Ctrl-C, which reaches the caller's group, does not reach the child.
  bool own_process_group = false;
  // When set, standard error goes into this file (created or truncated, mode 0600; the file hook
  // is consulted with kAccessWrite and kOpOpen) instead of /dev/null.
  std::string stderr_path{};
  // Descriptors of the caller that the child gets as its descriptors 3, 4, ... in this order
  // (such as the two ends of a debugging pipe). The caller keeps its own and closes them.
  std::vector<int> inherited_fds{};
  // Environment variables ("NAME=value") that the child gets in place of the caller's of the same
  // names, or in addition to them.
  std::vector<std::string> env{};
};

// A started child process. Destroying a Child, or assigning over it, kills (SIGKILL) and reaps a
// child that has not been reaped yet, so that no process outlives its handle; a child that leads
// its own process group is killed together with its group.
class Child {
 public:
  // A handle without a process.
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // The process id; -1 once the child is reaped, and for a handle without a process.
  pid_t pid() const { return pid_; }

  // The process group that Kill signals: the child's id when it leads a group of its own, -1
  // otherwise and once the child is reaped.
  pid_t process_group() const { return group_ ? pid_ : -1; }

  // Sends SIGKILL, to the child's whole process group when it leads one. Fails when there is no
  // unreaped child.
  [[nodiscard]] Error Kill();

  // The wait status (see waitpid(2)) once the child has ended, without waiting or reaping it (the
  // ended child keeps its id and its process group, so Kill still reaches the group's other
  // members); nullopt while it runs and when there is no unreaped child.
  std::optional<int> Ended() const;

  // Waits for the child to end, reaps it and returns its wait status (see waitpid(2)). Fails when
  // there is no unreaped child.
  [[nodiscard]] Result<int> Wait();

 private:
  friend Result<Child> StartProcess(std::string_view, std::span<const std::string>,
                                    const StartOptions&);
  Child(pid_t pid, bool group) : pid_(pid), group_(group) {}
  void killAndReap();

  pid_t pid_ = -1;
  bool group_ = false;  // the child leads a process group of its own
};

// "exit status N" or "signal N" (with the signal's name when known) for a wait status.
std::string DescribeWaitStatus(int status);

// Starts the executable name (looked up with LookPath when it contains no slash) with args as its
// arguments after the program name, and does not wait for it. Fails when the lookup fails, when
// the file hook refuses ("start <path>: <hook's error>") or when the executable cannot be run
// ("start <path>: <system error>").
[[nodiscard]] Result<Child> StartProcess(std::string_view name, std::span<const std::string> args,
                                         const StartOptions& options = {});

}  // namespace tavrel::platform::os

#endif  // TAVREL_PLATFORM_OS_PROCESS_H_
