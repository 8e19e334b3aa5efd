// Fake executables for tests: shell scripts written to a file, and a check that a process is gone.
//
// Safe to call from any thread for distinct paths.
#ifndef TAVREL_TESTS_SUPPORT_SCRIPT_H_
#define TAVREL_TESTS_SUPPORT_SCRIPT_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <string>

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

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_SCRIPT_H_
