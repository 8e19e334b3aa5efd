// Fake executables for tests: shell scripts written to a file, and a check that a process is gone.
//
// Safe to call from any thread for distinct paths.
#ifndef TAVREL_TESTS_SUPPORT_SCRIPT_H_
#define TAVREL_TESTS_SUPPORT_SCRIPT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testsupport {

// Writes "#!/bin/sh" and body to path and makes the file executable (mode 0755).
inline void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream out(path, std::ios::trunc);
  out << "#!/bin/sh\n" << body << "\n";
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
  ASSERT_EQ(chmod(path.c_str(), 0755), 0) << "cannot chmod " << path;
}

// True when no process has the id pid, not even one that has ended but is not yet reaped.
inline bool ProcessGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// A process as /proc/<pid>/stat shows it.
struct ProcessStat {
  pid_t pid = 0;
  char state = 0;  // 'R', 'S', ..., 'Z' for one that has ended and is not yet reaped
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// The bytes of a file, or what was read of them before a failure. Read with descriptor calls:
// reading the /proc file of a process that has just ended fails (ESRCH), which file streams
// throw for.
inline std::string ReadFileBytes(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fd);
  return out;
}

// Every process of the machine.
inline std::vector<ProcessStat> Processes() {
  std::vector<ProcessStat> processes;
  // A process may end while the listing is read: errors end the listing rather than throw.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFileBytes(entry.path() / "stat");
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    ProcessStat p{.pid = std::stoi(name)};
    if (fields >> p.state >> p.ppid >> p.pgrp) processes.push_back(p);
  }
  return processes;
}

// The processes of the process group pgid that still run: ended ones that are not yet reaped
// (zombies) do not count, since a process that is not an init process's child may stay one for
// ever once its parent has gone (as in some containers).
inline std::vector<pid_t> RunningInGroup(pid_t pgid) {
  std::vector<pid_t> running;
  for (const ProcessStat& p : Processes()) {
    if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') running.push_back(p.pid);
  }
  return running;
}

// The process groups led by children of parent other than parent's own group.
inline std::vector<pid_t> ChildGroups(pid_t parent) {
  std::vector<pid_t> groups;
  for (const ProcessStat& p : Processes()) {
    if (p.ppid == parent && p.pgrp == p.pid && p.state != 'Z') groups.push_back(p.pid);
  }
  return groups;
}

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_SCRIPT_H_
