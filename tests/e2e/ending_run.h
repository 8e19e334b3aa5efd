// The fixture of the end-to-end tests of the encoder's endings: starts the executable as a child
// with its own TMPDIR, feeds its input, waits for its end within a time limit, finds the browser
// it has started, and checks that nothing of either is left. Used by one test thread at a time.
#ifndef TAVREL_TESTS_E2E_ENDING_RUN_H_
#define TAVREL_TESTS_E2E_ENDING_RUN_H_

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/e2e/encoder_run.h"
#include "tests/support/script.h"

extern char** environ;

namespace tavrel {

inline constexpr std::chrono::milliseconds kKilledProcessesEnd(1000);

// How the encoder is started.
struct Launch {
  std::vector<std::string> env{};  // NAME=value, over the test's own environment and TMPDIR
  std::vector<std::string> args{};  // the encoder's arguments
  std::string input{};             // a file for standard input; none: a pipe that the test feeds
  int output = -1;                 // a descriptor for standard output; -1: the file out.webm
  bool closeInput = false, closeOutput = false;  // start with the stream closed instead
  bool ownGroup = false;  // lead a process group of its own, as a shell's job does
  // A program (its path and arguments) that runs the encoder, named after these, in its own place,
  // as prlimit does.
  std::vector<std::string> wrapper{};
};

class EndingTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  void SetUp() override {
    // A write to an encoder that has ended fails the test's assertion instead of ending it.
    ::signal(SIGPIPE, SIG_IGN);
    tmp_ = dir_.path() + "/tmp";
    std::filesystem::create_directory(tmp_);
  }

  // A test's own TMPDIR of exactly length characters.
  void UseLongTmpdir(size_t length) {
    tmp_ = dir_.path() + "/";
    tmp_.append(length - tmp_.size(), 'x');
    std::filesystem::create_directory(tmp_);
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string output() const { return readFile(path("out.webm")); }
  std::string errors() const { return readFile(path("err")); }

  // Starts the encoder; input_ is the write end of its input pipe when launch has no input.
  void start(const Launch& launch) {
    std::vector<std::string> env = {"TMPDIR=" + tmp_};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TMPDIR=")) env.push_back(*e);
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = launch.wrapper;
    command.push_back(OVK_ENCODER);
    command.insert(command.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (launch.input.empty()) {
      ASSERT_EQ(::pipe(pipeFds), 0);
    }
    const int in = launch.input.empty() ? pipeFds[0] : ::open(launch.input.c_str(), O_RDONLY);
    const int out = launch.output >= 0
                        ? launch.output
                        : ::open(path("out.webm").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(in >= 0 && out >= 0 && err >= 0);
    started_ = Clock::now();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (launch.ownGroup) ::setpgid(0, 0);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (launch.closeInput) ::close(0);
      if (launch.closeOutput) ::close(1);
      ::closefrom(3);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in);
    if (launch.output < 0) ::close(out);
    ::close(err);
    input_ = pipeFds[1];
  }

  void feed(const std::string& bytes) {
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void endInput() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }

  // The encoder's exit status once it has ended within limit (counted from its start); nullopt,
  // after killing it, when it has not.
  std::optional<int> waitFor(Clock::duration limit) {
    const auto deadline = started_ + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return std::nullopt;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    took_ = Clock::now() - started_;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The process group of the browser that the encoder has started, once it has: the group of
  // the encoder's child that leads one and is not its watchdog (a copy of the encoder).
  pid_t browserGroup() {
    for (int i = 0; i < 500; ++i) {
      for (pid_t group : testsupport::ChildGroups(pid_)) {
        if (readFile(platform::Sprintf("/proc/%d/comm", group)) != "ovk_encoder\n") return group;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "no browser started";
    return -1;
  }

  std::vector<std::string> leftInTmpdir() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  // Nothing is left in TMPDIR within limit from now, and nothing of the browser's group runs
  // within kKilledProcessesEnd: the group has been sent SIGKILL by then, and a browser process
  // takes some milliseconds to end after it.
  void expectNothingLeft(pid_t group, Clock::duration limit = milliseconds(0)) {
    const auto now = Clock::now();
    auto waitUntil = [](Clock::time_point deadline, auto done) {
      while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    };
    waitUntil(now + limit, [&] { return leftInTmpdir().empty(); });
    EXPECT_THAT(leftInTmpdir(), ::testing::IsEmpty());
    if (group > 0) {
      waitUntil(now + kKilledProcessesEnd,
                [&] { return testsupport::RunningInGroup(group).empty(); });
      EXPECT_THAT(testsupport::RunningInGroup(group), ::testing::IsEmpty());
    }
  }

  void TearDown() override { endInput(); }

  platform::os::TempDir dir_ =
      std::move(platform::os::TempDir::Make("/tmp", "ending_test.")).value();
  std::string tmp_;
  pid_t pid_ = -1;
  int input_ = -1;
  Clock::time_point started_;
  Clock::duration took_{};
};

inline std::map<std::string, std::string> vp9(int width, int height, int frames) {
  return {{"codec_name", "vp9"},
          {"width", std::to_string(width)},
          {"height", std::to_string(height)},
          {"nb_read_frames", std::to_string(frames)}};
}

}  // namespace tavrel

#endif  // TAVREL_TESTS_E2E_ENDING_RUN_H_
