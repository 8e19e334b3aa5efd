// The encoder program's endings, whatever happens: a silent peer, termination requests during
// set-up and during a recording, a killed encoder, an output that goes away, closed or non-blocking
// standard streams, a browser that cannot start. Each run has a time limit, and afterwards
// nothing of the browser's process group still runs and nothing is left in the run's private
// TMPDIR.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/support/media.h"
#include "tests/support/script.h"

extern char** environ;

namespace tavrel {
namespace {

using platform::Sprintf;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;
using testsupport::RunningInGroup;

constexpr milliseconds kKilledProcessesEnd(1000);

std::string readFile(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

// How the encoder is started.
struct Launch {
  std::vector<std::string> env{};  // NAME=value, over the test's own environment and TMPDIR
  std::string input{};             // a file for standard input; none: a pipe that the test feeds
  int output = -1;                 // a descriptor for standard output; -1: the file out.webm
  bool closeInput = false, closeOutput = false;  // start with the stream closed instead
  bool ownGroup = false;  // lead a process group of its own, as a shell's job does
};

class EndingTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
      char* argv[] = {const_cast<char*>(OVK_ENCODER), nullptr};
      ::execve(OVK_ENCODER, argv, envp.data());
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
        if (readFile(Sprintf("/proc/%d/comm", group)) != "ovk_encoder\n") return group;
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
    EXPECT_THAT(leftInTmpdir(), IsEmpty());
    if (group > 0) {
      waitUntil(now + kKilledProcessesEnd, [&] { return RunningInGroup(group).empty(); });
      EXPECT_THAT(RunningInGroup(group), IsEmpty());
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

std::map<std::string, std::string> vp9(int width, int height, int frames) {
  return {{"codec_name", "vp9"},
          {"width", std::to_string(width)},
          {"height", std::to_string(height)},
          {"nb_read_frames", std::to_string(frames)}};
}

// A TCP port on 127.0.0.1 that listens and never answers: it never accepts, or it accepts every
// connection and then stays silent.
class SilentPeer {
 public:
  explicit SilentPeer(bool accepts) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    if (!accepts) return;
    acceptor_ = std::jthread([this] {
      for (int conn; (conn = ::accept(fd_, nullptr, nullptr)) >= 0;) accepted_.push_back(conn);
    });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_ = {};
    for (int conn : accepted_) ::close(conn);
    ::close(fd_);
  }

  std::string URL() const { return Sprintf("ws://127.0.0.1:%d/devtools/browser/x", port_); }

 private:
  const int fd_;
  int port_ = 0;
  std::vector<int> accepted_;  // written by the acceptor only
  std::jthread acceptor_;
};

TEST_F(EndingTest, ASilentPeerRunsOutOfTime) {
  for (bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "accepts and stays silent" : "never accepts");
    SilentPeer peer(accepts);
    start({.env = {"OVK_BROWSER_WS_URL=" + peer.URL(), "TOLVARI_VMODULE=encoder=1"}});
    endInput();
    EXPECT_EQ(waitFor(seconds(20)), 1);
    EXPECT_GE(took_, milliseconds(9500));
    EXPECT_LT(took_, seconds(15));
    EXPECT_THAT(errors(), HasSubstr("] encoder set-up failed: dial VXR WebSocket endpoint: "
                                    "websocket: handshake: no answer within 10s"));
    EXPECT_THAT(output(), IsEmpty());
    expectNothingLeft(-1);
  }
}

TEST_F(EndingTest, TerminationEndsTheDialToASilentPeerAtOnce) {
  SilentPeer peer(true);
  start({.env = {"OVK_BROWSER_WS_URL=" + peer.URL()}});
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(waitFor(milliseconds(1500)), 1);
  expectNothingLeft(-1);
}

TEST_F(EndingTest, TerminationDuringTheLaunchWaitEndsItAtOnce) {
  const std::string browser = path("browser");
  testsupport::WriteScript(browser, "sleep 100 &\nexec sleep 100");  // never announces itself
  start({.env = {"KESTOR_PATH=" + browser}});
  const pid_t group = browserGroup();
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  const auto signalled = Clock::now();
  EXPECT_EQ(waitFor(seconds(3)), 1);
  EXPECT_LT(Clock::now() - signalled, seconds(2));  // the launch wait would last 3.7 s more
  expectNothingLeft(group);
}

// Two termination requests 0.1 s apart, as GNU timeout sends them (to the child, then to its
// group): the second ends the process at once, and still nothing is left.
TEST_F(EndingTest, TwoTerminationsAFractionOfASecondApart) {
  const struct {
    const char* name;
    int frames;
    milliseconds before;  // the first request, after the browser has started
  } cases[] = {{"during set-up", 0, milliseconds(0)}, {"during a recording", 30, seconds(2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    const pid_t group = browserGroup();
    if (c.frames > 0) feed(testsupport::TestStream(c.frames, 320, 240));
    std::this_thread::sleep_for(c.before);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    std::this_thread::sleep_for(milliseconds(100));
    const auto second = Clock::now();
    ::kill(pid_, SIGTERM);  // may come after the end
    EXPECT_EQ(waitFor(seconds(15)), 1);
    EXPECT_LT(Clock::now() - second, seconds(1));
    expectNothingLeft(group);
    endInput();
  }
}

// A terminal's Ctrl-C reaches the whole foreground job; the browser is not in it, so the
// recording is completed.
TEST_F(EndingTest, CtrlCToTheProcessGroupCompletesTheRecording) {
  start({.ownGroup = true});
  const pid_t group = browserGroup();
  EXPECT_NE(getpgid(group), getpgid(pid_));
  feed(testsupport::TestStream(20, 320, 240));
  std::this_thread::sleep_for(seconds(4));
  ASSERT_EQ(::kill(-pid_, SIGINT), 0);
  EXPECT_EQ(waitFor(seconds(15)), 1);
  // The input stays open after the frames; the last one too was handed on at its end.
  EXPECT_EQ(testsupport::ProbeVideo(path("out.webm")), vp9(320, 240, 20));
  expectNothingLeft(group);
}

TEST_F(EndingTest, AKilledEncoderTakesTheBrowserWithIt) {
  start({});
  const pid_t group = browserGroup();
  feed(testsupport::TestStream(10, 320, 240));
  std::this_thread::sleep_for(seconds(2));
  ASSERT_FALSE(RunningInGroup(group).empty());
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  EXPECT_EQ(waitFor(seconds(15)), 128 + SIGKILL);
  // The watchdog kills the browser's group at once: it is gone within kKilledProcessesEnd.
  expectNothingLeft(group, seconds(3));
}

TEST_F(EndingTest, AnEndlessProducerWithAReaderThatGoesAway) {
  const std::string frames = path("frames");
  testsupport::WriteFile(frames, testsupport::TestStream(10, 640, 360));
  const std::string command = Sprintf(
      "cd '%s' && (timeout -s KILL 60 sh -c 'while cat frames; do :; done' | "
      "(TMPDIR='%s' '%s' 2>err; echo $? >status) | head -c 1000 >/dev/null)",
      dir_.path(), tmp_, OVK_ENCODER);
  const auto start = Clock::now();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_LT(Clock::now() - start, seconds(30));
  EXPECT_EQ(readFile(path("status")), "1\n");
  EXPECT_THAT(errors(), HasSubstr("] write WebM to standard output: write: Broken pipe"));
  expectNothingLeft(-1);
}

TEST_F(EndingTest, AClosedInputIsEmpty) {
  start({.closeInput = true});
  EXPECT_EQ(waitFor(seconds(15)), 0);
  EXPECT_THAT(output(), IsEmpty());
  EXPECT_THAT(errors(), IsEmpty());
  expectNothingLeft(-1);
}

TEST_F(EndingTest, AClosedOutputFailsEveryWrite) {
  const std::string frames = path("frames");
  testsupport::WriteFile(frames, testsupport::TestStream(5, 64, 64));
  start({.input = frames, .closeOutput = true});
  EXPECT_EQ(waitFor(seconds(15)), 1);
  const std::string lines = errors();
  EXPECT_THAT(lines, HasSubstr("] write WebM to standard output: write: Bad file descriptor"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  expectNothingLeft(-1);
}

TEST_F(EndingTest, ATmpdirTooLongForTheBrowsersSocket) {
  UseLongTmpdir(70);
  start({.env = {"TOLVARI_VMODULE=encoder=1"}});
  endInput();
  EXPECT_EQ(waitFor(seconds(3)), 1);
  EXPECT_THAT(errors(), HasSubstr("] encoder set-up failed: private Kestor exited before "
                                  "announcing itself: "));
  EXPECT_THAT(errors(), HasSubstr("Socket path too long"));
  expectNothingLeft(-1);
}

TEST_F(EndingTest, ANonBlockingOutputWhoseReaderStartsLate) {
  const std::string frames = path("frames");
  testsupport::WriteFile(frames, testsupport::TestStream(30, 320, 240));
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK), 0);
  start({.input = frames, .output = pipeFds[1]});
  ::close(pipeFds[1]);
  std::this_thread::sleep_for(seconds(3));
  std::string webm;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) webm.append(buffer, n);
  ::close(pipeFds[0]);
  EXPECT_EQ(waitFor(seconds(20)), 0) << errors();
  testsupport::WriteFile(path("late.webm"), webm);
  EXPECT_EQ(testsupport::ProbeVideo(path("late.webm")), vp9(320, 240, 30));
  expectNothingLeft(-1);
}

}  // namespace
}  // namespace tavrel
