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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/file.h"
#include "platform/sync/chan.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "tests/e2e/ending_run.h"
#include "tests/support/fake_browser.h"
#include "tests/support/media.h"
#include "tests/support/script.h"

namespace tavrel {
namespace {

using platform::Sprintf;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;
using testsupport::FakeBrowser;
using testsupport::RunningInGroup;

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

// The first termination request is heard while the input is a named pipe that no one has opened
// for writing yet: the encoder (in either engine) and the count end at once, with one line.
TEST_F(EndingTest, TerminationWhileANamedPipeWaitsForItsWriter) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string stopped = "ovk_encoder: stopped by a termination signal";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-y", "-o", path("w.webm"), fifo},
       stopped + "; the output holds the frames encoded until then\n"},
      {{"--engine", "recorder", "-y", "-o", path("r.webm"), fifo},
       stopped + "; the output holds the frames encoded until then\n"},
      {{"--count-frames", fifo}, stopped + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    start({.args = c.args});
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    const auto signalled = Clock::now();
    EXPECT_EQ(waitFor(seconds(60)), 1);
    EXPECT_LT(Clock::now() - signalled, seconds(15));
    EXPECT_EQ(errors(), c.line);
    expectNothingLeft(-1, seconds(5));
  }
}

// A browser whose page answers the recorder's set-up, its stop (sending the recording's last
// piece, "webm") and its closing steps, but never a frame.
class PageThatNeverAnswersAFrame {
 public:
  std::string URL() const { return server_.BrowserURL(); }
  // Waits until a frame has been handed to the page; false when none comes within limit.
  bool FrameSent(milliseconds limit) {
    return platform::WaitAny({&frameSent_}, platform::Clock::now() + limit).Signalled(frameSent_);
  }

 private:
  void answer(const std::string& text, testsupport::Peer& peer) {
    const nlohmann::json call = nlohmann::json::parse(text);
    const std::string method = call["method"];
    const std::string declaration =
        call.value("params", nlohmann::json::object()).value("functionDeclaration", "");
    if (method == "Runtime.callFunctionOn" && declaration.find("addFrame") != std::string::npos) {
      frameSent_.Close();
      return;
    }
    std::string result = "{}";
    if (method == "Target.createTarget") result = R"({"targetId":"T1"})";
    if (method == "Runtime.evaluate") result = R"({"result":{"type":"object","objectId":"C1"}})";
    peer.Send(FakeBrowser::Reply(text, result));
    if (declaration.find("stop") == std::string::npos) return;
    const nlohmann::json last = {{"data", platform::base64::Encode("webm")}, {"done", true}};
    const nlohmann::json params = {
        {"name", "sendWebMChunk"}, {"payload", last.dump()}, {"executionContextId", 1}};
    peer.Send(FakeBrowser::Event("Runtime.bindingCalled", params.dump()));
  }

  platform::Signal frameSent_;
  FakeBrowser server_{{.handler = [this](const std::string& text, testsupport::Peer& peer) {
    answer(text, peer);
  }}};
};

// Termination while a frame call waits on the page ends that call at once, and the recording
// so far is still completed.
TEST_F(EndingTest, TerminationEndsAFrameCallThatThePageLeavesWaiting) {
  PageThatNeverAnswersAFrame browser;
  start({.env = {"OVK_BROWSER_WS_URL=" + browser.URL()}});
  feed(testsupport::TestStream(1, 64, 64));
  ASSERT_TRUE(browser.FrameSent(seconds(10)));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  const auto signalled = Clock::now();
  EXPECT_EQ(waitFor(seconds(15)), 1) << errors();
  const auto ended = Clock::now() - signalled;
  RecordProperty("sigterm_to_exit_ms",
                 std::to_string(std::chrono::duration_cast<milliseconds>(ended).count()));
  EXPECT_LT(ended, milliseconds(1500));
  EXPECT_EQ(output(), "webm");
  EXPECT_THAT(errors(), IsEmpty());
  expectNothingLeft(-1);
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
    EXPECT_LT(Clock::now() - second, seconds(5));  // at once, also on a busy machine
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

// An MP4 file cut short by a hard kill plays every fragment written before it, in both engines.
TEST_F(EndingTest, AnMP4FileCutShortByAKillPlaysTheFramesBeforeIt) {
  for (std::string engine : {"webcodecs", "recorder"}) {
    SCOPED_TRACE(engine);
    const std::string out = path(engine + ".mp4");
    start({.args = {"--engine", engine, "-r", "30", "-o", out}});
    feed(testsupport::TestStream(300, 160, 120));  // the input stays open
    // Some fragments out: frames of the first segments.
    const auto written = [&] {
      std::error_code missing;  // until the file is made
      const uintmax_t size = std::filesystem::file_size(out, missing);
      return missing ? 0 : size;
    };
    for (int i = 0; i < 3000 && written() < 100'000; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    EXPECT_EQ(waitFor(seconds(15)), 128 + SIGKILL);
    endInput();
    const std::map<std::string, std::string> probed = testsupport::ProbeVideo(out);
    EXPECT_EQ(probed.at("codec_name"), "h264");
    EXPECT_GT(std::atoi(probed.at("nb_read_frames").c_str()), 0);
  }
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

// The browser's socket lies in its own temporary directory inside the profile: TMPDIR may have
// at most 41 characters.
TEST_F(EndingTest, TheLongestTmpdirForTheBrowsersSocket) {
  const struct {
    size_t length;
    int status;
  } cases[] = {{41, 0}, {42, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    UseLongTmpdir(c.length);
    // From a file: the encoder that fails at once may end before a pipe would be written to.
    const std::string input = path("in.png");
    testsupport::WriteFile(input, testsupport::TestStream(2, 64, 64));
    start({.env = {"TOLVARI_VMODULE=encoder=1"}, .input = input});
    EXPECT_EQ(waitFor(seconds(15)), c.status) << errors();
    if (c.status != 0) {
      EXPECT_THAT(errors(), HasSubstr("Socket path too long"));
    }
    expectNothingLeft(-1);
  }
}

// A kill while the browser starts, at any moment of it, leaves nothing: whatever the browser has
// made lies in the profile, which the watchdog removes. A second termination request ends the
// encoder as abruptly.
TEST_F(EndingTest, AKillDuringTheBrowsersStartLeavesNothing) {
  for (int run = 0; run < 12; ++run) {
    const milliseconds after(150 + 70 * run);  // up to 0.92 s after the start
    const bool twoTerminations = run % 3 == 2;
    SCOPED_TRACE(testing::Message() << (twoTerminations ? "SIGTERM twice" : "SIGKILL") << " after "
                                    << after.count() << " ms");
    start({});
    std::this_thread::sleep_for(after);
    const std::vector<pid_t> groups = testsupport::ChildGroups(pid_);
    if (twoTerminations) {
      ASSERT_EQ(::kill(pid_, SIGTERM), 0);
      std::this_thread::sleep_for(milliseconds(20));
      ::kill(pid_, SIGTERM);  // may come after the end
    } else {
      ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    }
    EXPECT_TRUE(waitFor(seconds(10)).has_value());
    for (pid_t group : groups) expectNothingLeft(group, seconds(3));
    expectNothingLeft(-1, seconds(3));
    endInput();
  }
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
