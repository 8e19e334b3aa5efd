// The WebCodecs engine's endings when its page or its local origin is under strain: a renderer
// killed, the browser stopped, a producer that pauses, another user's connections, a flood of
// connections under the usual descriptor limit, a large body to a wrong path. Each run has a time
// limit; the file so far is completed and nothing is left afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/format.h"
#include "tests/e2e/ending_run.h"
#include "tests/support/browser_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/media.h"
#include "tests/support/script.h"

namespace tavrel {
namespace {

using platform::Sprintf;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using testsupport::LoopbackClient;

constexpr int kWidth = 320, kHeight = 240;
const std::vector<std::string> kEngine = {"OVK_ENGINE=webcodecs", "OVK_PARALLEL=2"};

size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// The number in the line of /proc/<pid>/status that starts with key, in KiB.
int64_t statusKiB(pid_t pid, const std::string& key) {
  const std::string status = readFile(Sprintf("/proc/%d/status", pid));
  const size_t at = status.find(key + ":");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + key.size() + 1);
}

class WebCodecsEndingTest : public EndingTest {
 protected:
  // Starts the encoder with the WebCodecs engine and feeds it frames until some are in the
  // output, the input staying open.
  void startEncoding(int frames, std::vector<std::string> wrapper = {}) {
    start({.env = kEngine, .wrapper = std::move(wrapper)});
    group_ = browserGroup();
    feed(testsupport::TestStream(frames, kWidth, kHeight));
    for (int i = 0; i < 2000 && output().size() < 4096; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_GE(output().size(), 4096u) << errors();
  }

  // The processes of the browser's renderers.
  std::vector<pid_t> renderers() const {
    std::vector<pid_t> found;
    for (pid_t pid : testsupport::RunningInGroup(group_)) {
      if (readFile(Sprintf("/proc/%d/cmdline", pid)).find("--type=renderer") != std::string::npos) {
        found.push_back(pid);
      }
    }
    return found;
  }

  // The run failed with status 1 and one error line holding why; what was written plays, with
  // its duration; nothing is left.
  void expectFailedWith(const std::string& why) {
    const std::string lines_ = errors();
    EXPECT_THAT(lines_, StartsWith("E"));
    EXPECT_THAT(lines_, HasSubstr("] the page's encoders failed: " + why));
    EXPECT_EQ(lines(lines_), 1u) << lines_;
    std::map<std::string, std::string> probed = testsupport::ProbeVideo(path("out.webm"));
    EXPECT_EQ(probed["codec_name"], "vp9");
    EXPECT_EQ(probed["width"], std::to_string(kWidth));
    const int frames = std::atoi(probed["nb_read_frames"].c_str());
    EXPECT_GT(frames, 0);
    EXPECT_EQ(duration(path("out.webm")),
              Sprintf("%d.%06d", frames / 30, frames % 30 * 1000000 / 30))
        << "the duration of the frames written";
    expectNothingLeft(group_, seconds(3));
  }

  void TearDown() override {
    if (group_ > 0) ::kill(-group_, SIGKILL);  // also a stopped one, should the run have hung
    EndingTest::TearDown();
  }

  pid_t group_ = -1;
};

TEST_F(WebCodecsEndingTest, AKilledRendererFailsTheRunAtOnce) {
  startEncoding(60);
  const std::vector<pid_t> killed = renderers();
  ASSERT_FALSE(killed.empty());
  for (pid_t pid : killed) ::kill(pid, SIGKILL);
  const auto at = Clock::now();
  EXPECT_EQ(waitFor(seconds(120)), 1) << errors();
  EXPECT_LT(Clock::now() - at, seconds(15)) << "the closing steps take 5 s each at most";
  expectFailedWith("the page crashed: its renderer ended");
}

// A browser stopped as a whole (SIGSTOP to its group) answers nothing: the page falls silent
// while it has frames to fetch, and the run fails once the silence has lasted 30 s.
TEST_F(WebCodecsEndingTest, AStoppedBrowserFailsTheRunAfterThirtySecondsOfSilence) {
  startEncoding(60);
  ASSERT_EQ(::kill(-group_, SIGSTOP), 0);
  const auto at = Clock::now();
  feed(testsupport::TestStream(30, kWidth, kHeight));  // work for the page
  EXPECT_EQ(waitFor(seconds(120)), 1) << errors();
  EXPECT_GE(Clock::now() - at, seconds(29));
  EXPECT_LT(Clock::now() - at, seconds(30 + 2 * 5 + 5)) << "the limit and the closing steps";
  expectFailedWith(
      "the page went silent: it has neither fetched a frame nor sent a chunk for 30s while it had "
      "work");
}

// While the input pauses, the page waits for it: that is no silence of the page's.
TEST_F(WebCodecsEndingTest, AProducerThatPausesFortySecondsIsNoFailure) {
  startEncoding(45);
  std::this_thread::sleep_for(seconds(40));
  feed(testsupport::TestStream(45, kWidth, kHeight));
  endInput();
  EXPECT_EQ(waitFor(seconds(120)), 0) << errors();
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(testsupport::ProbeVideo(path("out.webm")), vp9(kWidth, kHeight, 90));
  expectNothingLeft(group_, seconds(3));
}

// Another user's connections to the local origin are closed before a byte of theirs is read,
// whatever they send, and the run goes on.
TEST_F(WebCodecsEndingTest, AnotherUsersConnectionsAreClosedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  startEncoding(30);
  const int port = listeningPort(pid_);
  ASSERT_GT(port, 0);
  // An endless body, streamed.
  const std::string curl = Sprintf(
      "curl -s --max-time 10 -o /dev/null -w '%%{http_code} %%{exitcode}' -T - "
      "http://127.0.0.1:%d/x/chunk/0 </dev/zero",
      port);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(testsupport::CommandOutput(testsupport::AsNobody(curl) + "; true"),
                AnyOf("000 52", "000 55", "000 56"))
        << "closed with nothing answered";
  }
  EXPECT_EQ(testsupport::CommandOutput(Sprintf(
                "curl -s -o /dev/null -w '%%{http_code}' http://127.0.0.1:%d/x/frame/0", port)),
            "404")
      << "our own user is answered";
  feed(testsupport::TestStream(30, kWidth, kHeight));
  endInput();
  EXPECT_EQ(waitFor(seconds(60)), 0) << errors();
  EXPECT_EQ(testsupport::ProbeVideo(path("out.webm")), vp9(kWidth, kHeight, 60));
  expectNothingLeft(group_, seconds(3));
}

// 1,100 connections of our own user, with the encoder limited to 1,024 descriptors: the open
// connections stay within their cap, accepting goes on, and the run completes.
TEST_F(WebCodecsEndingTest, AFloodOfConnectionsUnderTheUsualDescriptorLimit) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 1500) GTEST_SKIP() << "the test needs 1,500 descriptors of its own";
  const rlimit more{.rlim_cur = files.rlim_max, .rlim_max = files.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
  startEncoding(30, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
  const int port = listeningPort(pid_);
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<LoopbackClient>> flood;
  for (int i = 0; i < 1100; ++i) flood.push_back(std::make_unique<LoopbackClient>(port));
  EXPECT_TRUE(std::all_of(flood.begin(), flood.end(), [](auto& c) { return c->connected(); }));
  feed(testsupport::TestStream(30, kWidth, kHeight));
  std::this_thread::sleep_for(seconds(2));
  const size_t open =
      std::distance(std::filesystem::directory_iterator(Sprintf("/proc/%d/fd", pid_)),
                    std::filesystem::directory_iterator());
  EXPECT_LT(open, 256u + 100u) << "the cap (256) and the encoder's own descriptors";
  flood.clear();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(testsupport::CommandOutput(
                Sprintf("curl -s -o /dev/null -w '%%{http_code}' http://127.0.0.1:%d/x", port)),
            "404")
      << "accepting goes on";
  feed(testsupport::TestStream(30, kWidth, kHeight));
  endInput();
  EXPECT_EQ(waitFor(seconds(90)), 0) << errors();
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(testsupport::ProbeVideo(path("out.webm")), vp9(kWidth, kHeight, 90));
  expectNothingLeft(group_, seconds(3));
}

// Requests with 60 MB bodies to a wrong path are closed as soon as their header is in: the
// encoder's memory does not grow by them.
TEST_F(WebCodecsEndingTest, LargeBodiesToAWrongPathAreNeverRead) {
  startEncoding(30);
  const int port = listeningPort(pid_);
  ASSERT_GT(port, 0);
  const int64_t before = statusKiB(pid_, "VmHWM");
  const std::string body(60 << 20, 'x');
  std::vector<std::jthread> senders;
  std::atomic<int> closed = 0;
  for (int i = 0; i < 12; ++i) {
    senders.emplace_back([&] {
      LoopbackClient client(port);
      client.Send(
          Sprintf("POST /wrong/chunk/0?key=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Length: %d\r\n\r\n",
                  body.size()));
      const auto start = Clock::now();
      client.Send(body);  // fails once the encoder has closed the connection
      if (client.Receive(milliseconds(5000)).closed && Clock::now() - start < seconds(5)) ++closed;
    });
  }
  senders.clear();
  EXPECT_EQ(closed, 12);
  EXPECT_LT(statusKiB(pid_, "VmHWM") - before, 50 << 10) << "less than one body's worth (KiB)";
  feed(testsupport::TestStream(30, kWidth, kHeight));
  endInput();
  EXPECT_EQ(waitFor(seconds(60)), 0) << errors();
  EXPECT_EQ(testsupport::ProbeVideo(path("out.webm")), vp9(kWidth, kHeight, 60));
  expectNothingLeft(group_, seconds(3));
}

// An attached browser of another user is served, and named in one line.
TEST_F(WebCodecsEndingTest, AnAttachedBrowserOfAnotherUserIsNamedAndServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a browser as nobody";
  auto browser = testsupport::BrowserProcess::StartAs(testsupport::kNobodyUid);
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  std::vector<std::string> env = kEngine;
  env.push_back("OVK_BROWSER_WS_URL=" + (*browser)->BrowserURL());
  start({.env = env});
  feed(testsupport::TestStream(30, kWidth, kHeight));
  endInput();
  EXPECT_EQ(waitFor(seconds(60)), 0) << errors();
  EXPECT_THAT(errors(), StartsWith("W"));
  EXPECT_THAT(errors(), HasSubstr("] webcodecs: the browser at " + (*browser)->BrowserURL() +
                                  " runs as another user, uid 65534 (nobody): the local origin "
                                  "serves it"));
  EXPECT_EQ(lines(errors()), 1u) << errors();
  EXPECT_EQ(testsupport::ProbeVideo(path("out.webm")), vp9(kWidth, kHeight, 30));
  expectNothingLeft(-1);
}

}  // namespace
}  // namespace tavrel
