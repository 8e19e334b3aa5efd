// The fixture of the end-to-end tests of the encoder program: runs the executable on an input
// with an environment of its own, and reads what it wrote. Used by one test thread at a time,
// apart from encode, which tests may call from several threads at once.
#ifndef TAVREL_TESTS_E2E_ENCODER_RUN_H_
#define TAVREL_TESTS_E2E_ENCODER_RUN_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/support/media.h"
#include "tests/support/script.h"

namespace tavrel {

using platform::Sprintf;
using testsupport::ProbeVideo;
using testsupport::WriteFile;

inline std::string readFile(const std::string& path) { return testsupport::ReadFileBytes(path); }

// The names of the entries of the directory dir.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

// The port on which process pid listens on 127.0.0.1; 0 when none is found.
inline int listeningPort(pid_t pid) {
  std::string out = testsupport::CommandOutput(
      platform::Sprintf("ss -ltnpH 'src 127.0.0.1' | grep 'pid=%d,' | head -1", pid));
  size_t colon = out.find("127.0.0.1:");
  return colon == std::string::npos ? 0 : std::atoi(out.c_str() + colon + 10);
}

// ffprobe's duration of the file at path: seconds as text, or "N/A".
inline std::string duration(const std::string& path) {
  std::string text = testsupport::CommandOutput(
      "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + path + "'");
  return text.substr(0, text.find('\n'));
}

class EncoderTest : public ::testing::Test {
 protected:
  struct Run {
    int status = -1;
    std::string output;  // what the encoder wrote to standard output
    std::string errors;  // and to standard error
    std::chrono::milliseconds took{0};
  };

  // Runs the encoder without arguments on input with the environment assignments env
  // ("NAME=value ..."), with standard output going to stdoutPath (a file of the test's own by
  // default).
  Run encode(const std::string& input, const std::string& env = "", std::string stdoutPath = "") {
    return encodeWith("", input, env, std::move(stdoutPath));
  }

  // As encode, with the arguments args as a shell reads them (quoted by the caller), in the
  // test's directory.
  Run encodeWith(const std::string& args, const std::string& input = "",
                 const std::string& env = "", std::string stdoutPath = "") {
    static std::atomic<int> runs = 0;
    std::string base = Sprintf("%s/run%d", dir_.path(), runs++);
    WriteFile(base + ".in", input);
    bool ownOutput = stdoutPath.empty();
    if (ownOutput) stdoutPath = base + ".out";
    std::string command = Sprintf("cd '%s' && env %s '%s' %s <'%s.in' >'%s' 2>'%s.err'",
                                  dir_.path(), env, OVK_ENCODER, args, base, stdoutPath, base);
    auto start = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    Run run;
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (ownOutput) run.output = readFile(stdoutPath);
    run.errors = readFile(base + ".err");
    return run;
  }

  // ffprobe's view of bytes as a WebM file.
  std::map<std::string, std::string> probe(const std::string& bytes) {
    std::string path = dir_.path() + "/probe.webm";
    WriteFile(path, bytes);
    return ProbeVideo(path);
  }

  static std::map<std::string, std::string> vp9(int width, int height, int frames) {
    return {{"codec_name", "vp9"},
            {"width", std::to_string(width)},
            {"height", std::to_string(height)},
            {"nb_read_frames", std::to_string(frames)}};
  }

  const std::string& dir() const { return dir_.path(); }

  // An encoder started as a child process, reading from the pipe input and writing to a file.
  struct Child {
    pid_t pid = -1;
    int input = -1;  // the write end of its standard input
  };

  // Starts the encoder with standard output going to the file out and the environment
  // assignments env (name, value) added. Everything the child needs is made before the fork:
  // this process has threads, so the child may only call async-signal-safe functions (an
  // allocation there can wait for ever on a lock that another thread held at the fork).
  static Child startEncoder(const std::string& out,
                            const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> assignments;
    for (const auto& [name, value] : env) assignments.push_back(name + "=" + value);
    for (char** e = environ; *e != nullptr; ++e) assignments.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& a : assignments) envp.push_back(a.data());
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(OVK_ENCODER), nullptr};
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(output, 0);
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(input[0], 0);
      ::dup2(output, 1);
      ::execve(OVK_ENCODER, argv, envp.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output);
    return {pid, input[1]};
  }

  // Which standard streams of a run are a pseudo-terminal's; the others are files.
  struct Terminal {
    bool in = false;
    bool out = false;
    bool err = true;
  };
  struct TerminalRun {
    int status = -1;
    std::string screen;  // what the encoder wrote to the terminal, line ends as "\n"
    std::string output;  // to standard output, when that was a file
    std::string errors;  // to standard error, when that was a file
  };

  // Runs the encoder in the test's directory with args (after the program's name) and the
  // environment assignments env (name, value) added, its streams on a pseudo-terminal as on says,
  // its standard input from a file of input otherwise. keys are typed on the terminal at once (such
  // as "\x04", Ctrl-D). Everything the child needs is made before the fork, as in startEncoder.
  TerminalRun onTerminal(const std::vector<std::string>& args, const Terminal& on,
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         const std::string& input = "", const std::string& keys = "") {
    static std::atomic<int> runs = 0;
    const std::string base = Sprintf("%s/terminal%d", dir_.path(), runs++);
    WriteFile(base + ".in", input);
    std::vector<std::string> assignments;
    for (const auto& [name, value] : env) assignments.push_back(name + "=" + value);
    for (char** e = environ; *e != nullptr; ++e) assignments.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& a : assignments) envp.push_back(a.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {OVK_ENCODER};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const int files[] = {::open((base + ".in").c_str(), O_RDONLY | O_CLOEXEC),
                         ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                         ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    const bool onIt[] = {on.in, on.out, on.err};
    pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    const std::string& cwd = dir_.path();
    if (pid == 0) {
      ::setsid();
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      for (int fd = 0; fd < 3; ++fd) ::dup2(onIt[fd] ? slave : files[fd], fd);
      ::execve(OVK_ENCODER, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(slave);
    for (int fd : files) ::close(fd);
    EXPECT_EQ(::write(master, keys.data(), keys.size()), ssize_t(keys.size()));
    TerminalRun run;
    char buffer[4096];
    // Ends with EIO once no process holds the terminal any more.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) run.screen.append(buffer, n);
    ::close(master);
    std::erase(run.screen, '\r');
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = readFile(base + ".out");
    run.errors = readFile(base + ".err");
    return run;
  }

  // A fake browser executable: a shell script with body.
  std::string fakeBrowser(const std::string& body) {
    std::string path = dir_.path() + "/fake-browser";
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

 private:
  platform::os::TempDir dir_ =
      std::move(platform::os::TempDir::Make("/tmp", "ovk_encoder_test.")).value();
};

}  // namespace tavrel

#endif  // TAVREL_TESTS_E2E_ENCODER_RUN_H_
