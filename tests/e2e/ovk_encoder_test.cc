// The encoder program end to end: generated frames in, the real browser, ffprobe on the output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/e2e/encoder_run.h"
#include "tests/support/browser_process.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

using platform::Sprintf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::ProbeVideo;
using testsupport::TestStream;
using testsupport::WriteFile;

TEST_F(EncoderTest, InputWithoutUsableFramesGivesNoOutput) {
  const std::string damaged = std::string("\x89PNG\r\n\x1a\n", 8) + "short" +
                              std::string("\x89PNG\r\n\x1a\n", 8) + "0123456789abcdefXXXX0000";
  for (const std::string& input : {std::string(), std::string("no image here"), damaged}) {
    SCOPED_TRACE(input);
    Run run = encode(input);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.output, IsEmpty());
    EXPECT_THAT(run.errors, IsEmpty());
  }
}

TEST_F(EncoderTest, LaunchesABrowserAndRecordsEveryFrame) {
  // An empty OVK_BROWSER_WS_URL counts as unset.
  Run run = encode(TestStream(30, 320, 240), "OVK_BROWSER_WS_URL=");
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(probe(run.output), vp9(320, 240, 30));
  EXPECT_THAT(run.errors, IsEmpty());
}

TEST_F(EncoderTest, AttachesToARunningBrowserAndLeavesItRunning) {
  auto browser = testsupport::BrowserProcess::Start();
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  std::string env = "OVK_BROWSER_WS_URL=" + (*browser)->BrowserURL() + " KESTOR_PATH=/nonexistent";
  Run run = encode(TestStream(30, 320, 240), env);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(probe(run.output), vp9(320, 240, 30));
  // The browser still answers, and a second recording works.
  Run again = encode(TestStream(3, 320, 240), env);
  EXPECT_EQ(probe(again.output), vp9(320, 240, 3));
}

TEST_F(EncoderTest, DamagedFramesInTheMiddleAreSkipped) {
  std::vector<std::string> frames = testsupport::TestFrames(6, 320, 240);
  ASSERT_EQ(frames.size(), 6u);
  std::string undecodable = frames[2];
  std::fill(undecodable.begin() + 40, undecodable.end(), 'x');  // header intact, data not
  std::string input = frames[0] + frames[1] + "\x89PNG\r\n\x1a\nno header in here........" +
                      undecodable + frames[3] + frames[4] + frames[5];
  Run run = encode(input);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(probe(run.output), vp9(320, 240, 5));
}

TEST_F(EncoderTest, UnreachableBrowserFailsAtOnceWithoutLaunching) {
  std::string marker = dir() + "/launched";
  std::string browser = fakeBrowser("touch '" + marker + "'");
  Run run = encode(TestStream(2, 64, 64),
                   "OVK_BROWSER_WS_URL=ws://127.0.0.1:1/devtools/browser/x KESTOR_PATH=" + browser);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, IsEmpty());
  EXPECT_THAT(run.errors, IsEmpty());
  EXPECT_LT(run.took, std::chrono::seconds(1));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(EncoderTest, SetUpFailuresAreShownAtVerbosityOne) {
  Run run = encode("", "KESTOR_PATH=/nonexistent/browser TOLVARI_VMODULE=encoder=1");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.errors, StartsWith("E"));
  EXPECT_THAT(run.errors, HasSubstr("] encoder set-up failed: "));
  EXPECT_THAT(run.errors, HasSubstr("/nonexistent/browser"));
  // Silent without it.
  EXPECT_THAT(encode("", "KESTOR_PATH=/nonexistent/browser").errors, IsEmpty());
}

TEST_F(EncoderTest, BrowserThatNeverAnnouncesItselfIsKilled) {
  std::string pidFile = dir() + "/pid";
  std::string browser = fakeBrowser("echo $$ > '" + pidFile + "'\nexec sleep 60");
  Run run = encode(TestStream(1, 64, 64), "KESTOR_PATH=" + browser);
  EXPECT_EQ(run.status, 1);
  EXPECT_GT(run.took, std::chrono::milliseconds(3500));
  EXPECT_LT(run.took, std::chrono::seconds(10));
  pid_t pid = std::stoi(readFile(pidFile));
  EXPECT_EQ(::kill(pid, 0), -1) << "the fake browser is still running";
}

TEST_F(EncoderTest, ConcurrentEncodersShareATemporaryDirectory) {
  std::string tmp = dir() + "/tmp";
  std::filesystem::create_directory(tmp);
  std::string input = TestStream(10, 160, 120);
  std::vector<Run> runs(4);
  {
    std::vector<std::jthread> encoders;
    for (Run& run : runs) encoders.emplace_back([&] { run = encode(input, "TMPDIR=" + tmp); });
  }
  for (const Run& run : runs) {
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(probe(run.output), vp9(160, 120, 10));
  }
  // The browser keeps files of its own there; the profiles must be gone.
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("ovk_encoder_kestor_profile")));
  }
}

TEST_F(EncoderTest, FailedOutputEndsWithStatusOneAndOneErrorLine) {
  Run run = encode(TestStream(5, 64, 64), "", "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.errors, StartsWith("E"));
  EXPECT_THAT(run.errors, HasSubstr("] write WebM to standard output: write: No space left"));
  EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
}

TEST_F(EncoderTest, ReaderThatGoesAwayEndsTheEncoder) {
  std::string input = dir() + "/frames";
  WriteFile(input, TestStream(30, 1280, 720));  // more than a pipe holds
  std::string status = dir() + "/status";
  std::string command = Sprintf("( '%s' <'%s' 2>/dev/null; echo $? >'%s' ) | head -c 10 >/dev/null",
                                OVK_ENCODER, input, status);
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(status), "1\n");
}

TEST_F(EncoderTest, TerminationCompletesTheRecordingAndCleansUp) {
  std::string tmp = dir() + "/tmp";
  std::filesystem::create_directory(tmp);
  std::string out = dir() + "/out.webm";
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  pid_t encoder = ::fork();
  ASSERT_GE(encoder, 0);
  if (encoder == 0) {
    ::dup2(input[0], 0);
    ::close(input[1]);
    ::freopen(out.c_str(), "w", stdout);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl(OVK_ENCODER, OVK_ENCODER, nullptr);
    ::_exit(127);
  }
  ::close(input[0]);
  // The input stays open after the frames; each frame is handed on at its end, the last one
  // too, so the recording holds every frame.
  std::string frames = TestStream(20, 320, 240);
  ASSERT_EQ(::write(input[1], frames.data(), frames.size()), ssize_t(frames.size()));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_EQ(::kill(encoder, SIGTERM), 0);
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_EQ(::waitpid(encoder, &status, 0), encoder);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::close(input[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(ProbeVideo(out), vp9(320, 240, 20));
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("ovk_encoder_kestor_profile")));
  }
}

}  // namespace
}  // namespace tavrel
