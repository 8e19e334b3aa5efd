// Starting child processes and finding executables on the search path.
//
// Start runs an executable with the caller's environment and working directory and with its
// standard input, output and error on /dev/null; every start first consults the file hook with
// kAccessExec, the program's path, kOpStart and the arguments. LookPath and Start are safe to call
// from any thread; a Child is used by one thread at a time.
#ifndef TAVREL_PLATFORM_OS_PROCESS_H_
#define TAVREL_PLATFORM_OS_PROCESS_H_

#include <sys/types.h>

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

// A started child process. Destroying a Child, or assigning over it, kills (SIGKILL) and reaps a
// child that has not been reaped yet, so that no process outlives its handle.
class Child {
 public:
  // A handle without a process.
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // The process id; -1 once the child is reaped, and for a handle without a process.
  pid_t pid() const { return pid_; }

  // Sends SIGKILL. Fails when there is no unreaped child.
  [[nodiscard]] Error Kill();

  // Waits for the child to end, reaps it and returns its wait status (see waitpid(2)). Fails when
  // there is no unreaped child.
  [[nodiscard]] Result<int> Wait();

 private:
  friend Result<Child> StartProcess(std::string_view name, std::span<const std::string> args);
  explicit Child(pid_t pid) : pid_(pid) {}
  void killAndReap();

  pid_t pid_ = -1;
};

// Starts the executable name (looked up with LookPath when it contains no slash) with args as its
// arguments after the program name, and does not wait for it. Fails when the lookup fails, when
// the file hook refuses ("start <path>: <hook's error>") or when the executable cannot be run
// ("start <path>: <system error>").
[[nodiscard]] Result<Child> StartProcess(std::string_view name, std::span<const std::string> args);

}  // namespace tavrel::platform::os

#endif  // TAVREL_PLATFORM_OS_PROCESS_H_
