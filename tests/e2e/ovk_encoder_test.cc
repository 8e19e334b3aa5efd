// The encoder program end to end: generated frames in, the real browser, ffprobe on the output.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "encoder/frames/png_frames.h"
#include "encoder/webm/internal/webm_dump.h"
#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/e2e/encoder_run.h"
#include "tests/support/browser_process.h"
#include "tests/support/media.h"
#include "tests/support/text_lines.h"

namespace tavrel {
namespace {

using platform::Sprintf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;
using testsupport::ProbeVideo;
using testsupport::TestStream;
using testsupport::WriteFile;

// Empty input is a normal end; input that held bytes but no PNG image is a failure, not an
// empty video reported as a success.
TEST_F(EncoderTest, InputWithoutUsableFramesGivesNoOutput) {
  const std::string signature(encoder::frames::kPNGSignature);
  // The first signature is followed by 5 bytes, too few for a header. The second has 24 bytes
  // after it, but "4567" stands where PNG wants the chunk type IHDR. The length is 8 + 5 + 8 + 24
  // = 45, the count that the error line must report.
  const std::string damaged = signature + "short" + signature + "0123456789abcdefXXXX0000";
  const struct {
    std::string input;
    int status;
    std::string errors;
  } cases[] = {
      {"", 0, ""},
      {"no image here", 1, "] no PNG image in the input (13 bytes read)\n"},
      {damaged, 1, "] no PNG image in the input (45 bytes read)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Run run = encode(c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.output, IsEmpty());
    // EndsWith("") matches any text, so the silent case needs a check of its own.
    if (c.errors.empty()) {
      EXPECT_THAT(run.errors, IsEmpty());
    } else {
      EXPECT_THAT(run.errors, StartsWith("E"));
      EXPECT_THAT(run.errors, ::testing::EndsWith(c.errors));
      // Together with the newline at the end of the expected text, a count of one means that the
      // whole of standard error is this single line.
      EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    }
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
  // The path names no program, so a launch would fail. Status 0 therefore shows that the running
  // browser was used.
  std::string env = "OVK_BROWSER_WS_URL=" + (*browser)->BrowserURL() + " KESTOR_PATH=/nonexistent";
  Run run = encode(TestStream(30, 320, 240), env);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(probe(run.output), vp9(320, 240, 30));
  // The browser still answers, and a second recording works.
  Run again = encode(TestStream(3, 320, 240), env);
  EXPECT_EQ(probe(again.output), vp9(320, 240, 3));
}

// Two kinds of damage sit between good frames: a signature with no header after it, and a framed
// image that cannot be decoded. Of the six frames, 0, 1, 3, 4 and 5 remain, hence the expected
// count of 5.
TEST_F(EncoderTest, DamagedFramesInTheMiddleAreSkipped) {
  std::vector<std::string> frames = testsupport::TestFrames(6, 320, 240);
  // Fatal, because the lines below index the vector up to frames[5].
  ASSERT_EQ(frames.size(), 6u);
  std::string input = frames[0] + frames[1] + std::string(encoder::frames::kPNGSignature) +
                      "no header in here........" + testsupport::Undecodable(frames[2]) +
                      frames[3] + frames[4] + frames[5];
  Run run = encode(input);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(probe(run.output), vp9(320, 240, 5));
}

TEST_F(EncoderTest, UnreachableBrowserFailsAtOnceWithoutLaunching) {
  // The fake browser creates this file if it is ever run, so its absence at the end proves that no
  // launch was tried as a fallback.
  std::string marker = dir() + "/launched";
  std::string browser = fakeBrowser("touch '" + marker + "'");
  Run run = encode(TestStream(2, 64, 64),
                   "OVK_BROWSER_WS_URL=ws://127.0.0.1:1/devtools/browser/x KESTOR_PATH=" + browser);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, IsEmpty());
  // At the default verbosity a set-up failure shows in the exit status alone;
  // SetUpFailuresAreShownAtVerbosityOne covers the message.
  EXPECT_THAT(run.errors, IsEmpty());
  EXPECT_LT(run.took, std::chrono::seconds(5));  // at once, also on a busy machine
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(EncoderTest, SetUpFailuresAreShownAtVerbosityOne) {
  // With a working browser, empty input ends with status 0. Status 1 here shows that the browser
  // is set up, and can fail, even when there is nothing to record.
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
  // $$ is the shell's process id, and exec puts sleep in the shell's place under the same id.
  // Without exec, sleep would be a child with another id, and the check at the end would look at
  // the shell instead.
  std::string browser = fakeBrowser("echo $$ > '" + pidFile + "'\nexec sleep 60");
  Run run = encode(TestStream(1, 64, 64), "KESTOR_PATH=" + browser);
  EXPECT_EQ(run.status, 1);
  // The lower bound shows that the encoder gives a browser some time to announce itself. The upper
  // one is far below the 60 s of the sleep, so the run cannot have ended just because the fake
  // browser did.
  EXPECT_GT(run.took, std::chrono::milliseconds(3500));
  EXPECT_LT(run.took, std::chrono::seconds(10));
  pid_t pid = std::stoi(readFile(pidFile));
  // Signal 0 delivers nothing and merely tests whether the process exists. A killed child that
  // nobody has waited for still counts as existing, so the fake browser must be reaped as well as
  // killed.
  EXPECT_EQ(::kill(pid, 0), -1) << "the fake browser is still running";
}

TEST_F(EncoderTest, ConcurrentEncodersShareATemporaryDirectory) {
  std::string tmp = dir() + "/tmp";
  std::filesystem::create_directory(tmp);
  std::string input = TestStream(10, 160, 120);
  // Sized before the threads start: each thread writes its own element, and the vector must not
  // grow while they hold references into it.
  std::vector<Run> runs(4);
  {
    // The inner block matters: jthread joins in its destructor, so all four encoders have ended
    // before runs is read and the directory is listed.
    std::vector<std::jthread> encoders;
    // run is itself a reference, so capturing it by reference reaches the element of runs and
    // stays valid after the loop has moved on. input and tmp outlive the threads.
    for (Run& run : runs) encoders.emplace_back([&] { run = encode(input, "TMPDIR=" + tmp); });
  }
  for (const Run& run : runs) {
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(probe(run.output), vp9(160, 120, 10));
  }
  // Nothing of the encoder's or of the browser's is left there.
  EXPECT_THAT(namesIn(tmp), IsEmpty());
}

// The first write fails: one line naming the output, status 1, and no wait for the page's silence
// (which would take 30 s).
TEST_F(EncoderTest, FailedOutputEndsWithStatusOneAndOneErrorLine) {
  const std::string input = TestStream(5, 64, 64);
  // args are command-line options, env holds variable assignments, and want is a part of the one
  // error line. Runs set up by variables report in the log's form, after "] ", while those with
  // options begin with the program's name. "retime WebM stream" appears in the cases with a frame
  // rate and in the MP4 case, where the output passes through a further step.
  struct Case {
    std::string args, env, want;
  } cases[] = {
      {"", "", "] write WebM to standard output: write: No space left"},
      {"", "OVK_FRAME_RATE=30", "] write WebM to standard output: retime WebM stream: write: No "},
      {"--engine recorder -r 30 --no-progress", "",
       "ovk_encoder: write WebM to standard output: retime WebM stream: write: No space left"},
      {"--engine recorder -c h264 --no-progress", "",
       "ovk_encoder: write MP4 to standard output: retime WebM stream: write: No space left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " " + c.env);
    // Linux's /dev/full accepts an open but fails each write with "No space left on device", so
    // the failure comes at the first write and needs no full disk.
    Run run = encodeWith(c.args, input, c.env, "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.errors, HasSubstr(c.want));
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    // The limit has to stay under the 30 s that waiting for the page would take, or the check
    // would prove nothing.
    EXPECT_LT(run.took, std::chrono::seconds(25)) << "waited for the page's silence";
  }
}

TEST_F(EncoderTest, ReaderThatGoesAwayEndsTheEncoder) {
  std::string input = dir() + "/frames";
  WriteFile(input, TestStream(30, 1280, 720));  // more than a pipe holds
  std::string status = dir() + "/status";
  // The subshell saves the encoder's own status in a file, since the pipeline's status is that of
  // head. head leaves after 10 bytes and closes the pipe.
  std::string command = Sprintf("( '%s' <'%s' 2>/dev/null; echo $? >'%s' ) | head -c 10 >/dev/null",
                                OVK_ENCODER, input, status);
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Death by SIGPIPE would be reported by the shell as 128 + 13 = 141. A 1 means that the encoder
  // noticed the failed write and exited by itself.
  EXPECT_EQ(readFile(status), "1\n");
}

TEST_F(EncoderTest, TerminationCompletesTheRecordingAndCleansUp) {
  std::string tmp = dir() + "/tmp";
  std::filesystem::create_directory(tmp);
  std::string out = dir() + "/out.webm";
  auto [encoder, input] = startEncoder(out, {{"TMPDIR", tmp}});
  // The input stays open after the frames; each frame is handed on at its end, the last one
  // too, so the recording holds every frame.
  std::string frames = TestStream(20, 320, 240);
  // The write blocks while the pipe is full, so when it returns the encoder has taken all but what
  // the pipe still holds.
  ASSERT_EQ(::write(input, frames.data(), frames.size()), ssize_t(frames.size()));
  // Time for the browser to start and for the frames to be recorded before the signal arrives.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_EQ(::kill(encoder, SIGTERM), 0);
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  // The input is closed after this wait, not before: an end of input would also finish the
  // recording, and the test would no longer show that SIGTERM does it.
  ASSERT_EQ(::waitpid(encoder, &status, 0), encoder);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::close(input);
  // A normal exit with status 1, as opposed to death by the signal: the file is completed, yet the
  // run counts as cut short.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(ProbeVideo(out), vp9(320, 240, 20));
  // Nothing of the encoder's or of the browser's is left there.
  EXPECT_THAT(namesIn(tmp), IsEmpty());
}

// ffprobe's presentation times of the video packets of the file at path, in milliseconds.
std::vector<int64_t> packetTimesMs(const std::string& path) {
  std::vector<int64_t> times;
  for (const std::string& line : testsupport::Lines(testsupport::CommandOutput(
           "ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + path +
           "'"))) {
    // stoll stops at the first character that is not a digit, so "33," gives 33.
    if (!line.empty()) times.push_back(std::stoll(line));  // "33," and blank lines
  }
  return times;
}

// The numbers of the key frames of the file at path, in order.
std::vector<int64_t> keyFrames(const std::string& path) {
  std::vector<int64_t> keys;
  int64_t frame = 0;
  for (const std::string& line : testsupport::Lines(testsupport::CommandOutput(
           "ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + path +
           "'"))) {
    if (line.empty()) continue;
    // ffprobe prints a K among the flags of a key frame's packet. Flags of "K__", "___", "K__"
    // give {0, 2}. Blank lines are passed over before the count, or later frames would get numbers
    // that are too high.
    if (line.find('K') != std::string::npos) keys.push_back(frame);
    ++frame;
  }
  return keys;
}

// A digest of the first picture that ffmpeg decodes from the file at path, with the input
// options before it and the output options after it.
std::string pictureDigest(const std::string& before, const std::string& path,
                          const std::string& after) {
  // The picture is hashed as raw RGB bytes, so two digests agree when the decoded pictures are the
  // same, however the frame was reached. Options before -i act on the input, such as a seek with
  // -ss; those after it act on the decoded pictures, such as a select filter.
  return testsupport::CommandOutput(
      Sprintf("ffmpeg -v error %s -i '%s' %s -frames:v 1 -f rawvideo -pix_fmt rgb24 - | md5sum",
              before, path, after));
}

// Frame i at round(i * 1000 / 30) milliseconds.
std::vector<int64_t> thirtyPerSecond(int frames) {
  std::vector<int64_t> times;
  // Integer rounding to the nearest: i * 1000 / 30 is i * 2000 / 60, and adding 30, half the
  // divisor, before the division rounds it. Frame 1 gives 2030 / 60 = 33, frame 2 gives 4030 / 60
  // = 67, and frame 60 gives 120030 / 60 = 2000.
  for (int i = 0; i < frames; ++i) times.push_back((i * 1000 * 2 + 30) / 60);
  return times;
}

// Seeking to 2 s in the file at path lands on frame 60, and frame 60 differs from its neighbours.
void expectSeekingTo2sGivesFrame60(const std::string& path) {
  const std::string at2 = pictureDigest("-ss 2", path, "");
  EXPECT_EQ(at2.size(), 36u);  // the digest, "  -" and a newline
  // This way decodes from the start and picks the frame by its number, counted from 0, so it does
  // not depend on seeking. The backslash keeps ffmpeg from taking the comma as the end of the
  // filter, and the single quotes keep the shell from removing the backslash.
  EXPECT_EQ(at2, pictureDigest("", path, "-vf 'select=eq(n\\,60)'"));
  // If neighbouring pictures were alike, a seek that landed one frame off would pass the
  // comparison above.
  EXPECT_NE(at2, pictureDigest("", path, "-vf 'select=eq(n\\,59)'"));
  EXPECT_NE(at2, pictureDigest("", path, "-vf 'select=eq(n\\,61)'"));
}

TEST_F(EncoderTest, AFrameRateGivesAFileExactTimesADurationAndSeeking) {
  std::string out = dir() + "/rate.webm";
  Run run = encode(TestStream(90, 160, 120), "OVK_FRAME_RATE=30", out);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_THAT(run.errors, IsEmpty());
  EXPECT_EQ(ProbeVideo(out), vp9(160, 120, 90));
  EXPECT_EQ(packetTimesMs(out), thirtyPerSecond(90));
  // 90 frames at 30 per second. The output is a regular file here, unlike the pipe in the next
  // test.
  EXPECT_EQ(duration(out), "3.000000");
  expectSeekingTo2sGivesFrame60(out);
}

TEST_F(EncoderTest, AFrameRateOnAPipeGivesExactTimesWithoutCues) {
  std::string input = dir() + "/frames";
  WriteFile(input, TestStream(40, 160, 120));
  std::vector<int64_t> everyFortyMs;
  // 1000 ms / 25 frames = 40 ms, exact without rounding.
  for (int i = 0; i < 40; ++i) everyFortyMs.push_back(i * 40);
  const struct {
    std::string env;
    std::vector<int64_t> times;
  } cases[] = {
      {"OVK_FRAME_RATE=30", thirtyPerSecond(40)},
      {"OVK_ENGINE=webcodecs OVK_FRAME_RATE=25", everyFortyMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    std::string out = dir() + "/piped.webm";
    // The cat makes the encoder's standard output a pipe, which cannot be sought in; redirecting
    // straight to the file would test the other case.
    std::string command =
        Sprintf("%s '%s' <'%s' 2>/dev/null | cat >'%s'", c.env, OVK_ENCODER, input, out);
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(ProbeVideo(out), vp9(160, 120, 40));
    EXPECT_EQ(packetTimesMs(out), c.times);
    const std::string bytes = readFile(out);
    // The bytes are the Matroska id of the Cues element, and those below the id of
    // DefaultDuration. Neither holds a zero byte, so a plain string literal carries the whole id
    // to find.
    EXPECT_EQ(bytes.find("\x1C\x53\xBB\x6B"), std::string::npos) << "cues on a pipe";
    EXPECT_NE(bytes.find("\x23\xE3\x83"), std::string::npos) << "no default duration";
  }
}

TEST_F(EncoderTest, WithoutAFrameRateTheRecordersTimesStay) {
  // A variable set to nothing must behave like one that is not set.
  for (std::string env : {"", "OVK_FRAME_RATE="}) {
    SCOPED_TRACE(env);
    std::string out = dir() + "/plain.webm";
    Run run = encode(TestStream(40, 160, 120), env, out);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(ProbeVideo(out), vp9(160, 120, 40));
    // ffprobe prints N/A when the file states no duration.
    EXPECT_EQ(duration(out), "N/A");
    EXPECT_NE(packetTimesMs(out), thirtyPerSecond(40));
    const std::string bytes = readFile(out);
    EXPECT_EQ(bytes.find("\x1C\x53\xBB\x6B"), std::string::npos) << "cues";
    EXPECT_EQ(bytes.find("\x23\xE3\x83"), std::string::npos) << "a default duration";
  }
}

TEST_F(EncoderTest, ABadFrameRateEndsBeforeABrowserStarts) {
  std::string marker = dir() + "/launched";
  std::string browser = fakeBrowser("touch '" + marker + "'");
  // Besides text, zero and a negative rate, the list has a zero divisor, an exponent form, and a
  // plain whole number that is refused too.
  for (std::string value : {"fast", "0", "-30", "30/0", "1e3", "5000"}) {
    SCOPED_TRACE(value);
    Run run = encode(TestStream(2, 64, 64), "OVK_FRAME_RATE=" + value + " KESTOR_PATH=" + browser);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.output, IsEmpty());
    EXPECT_THAT(run.errors, StartsWith("E"));
    // The message must quote the value as it was given, so that the user can find the setting to
    // correct.
    EXPECT_THAT(run.errors, HasSubstr("] OVK_FRAME_RATE=\"" + value + "\": "));
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST_F(EncoderTest, TerminationWithAFrameRateCompletesTheFile) {
  std::string out = dir() + "/terminated.webm";
  auto [encoder, input] = startEncoder(out, {{"OVK_FRAME_RATE", "30"}});
  std::string frames = TestStream(20, 160, 120);
  ASSERT_EQ(::write(input, frames.data(), frames.size()), ssize_t(frames.size()));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_EQ(::kill(encoder, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(encoder, &status, 0), encoder);
  ::close(input);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // Every frame: the last one too was handed on at its end.
  EXPECT_EQ(ProbeVideo(out), vp9(160, 120, 20));
  // 20 / 30 s is 0.6666..., cut off after six digits and not rounded up to 0.666667.
  EXPECT_EQ(duration(out), "0.666666");
  EXPECT_EQ(packetTimesMs(out), thirtyPerSecond(20));
}

TEST_F(EncoderTest, AHardKillLeavesEveryFrameWrittenReadable) {
  // SIGKILL cannot be caught, so the encoder would have no chance to stop a browser that it had
  // launched. The test starts the browser itself and has the encoder attach to it.
  auto browser = testsupport::BrowserProcess::Start();
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  std::string out = dir() + "/killed.webm";
  auto [encoder, input] = startEncoder(
      out, {{"OVK_FRAME_RATE", "30"}, {"OVK_BROWSER_WS_URL", (*browser)->BrowserURL()}});
  std::string frames = TestStream(300, 160, 120);
  // Half of the bytes, with the input left open, so the encoder is still in the middle of a
  // recording when it is killed.
  ASSERT_EQ(::write(input, frames.data(), frames.size() / 2), ssize_t(frames.size() / 2));
  // Wait until a second cluster has begun, then kill.
  for (int i = 0; i < 400 && encoder::webm::internal::DumpWebM(readFile(out)).clusters.size() < 2;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::kill(encoder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(encoder, &status, 0), encoder);
  ::close(input);
  const std::string bytes = readFile(out);
  // The wait above also ends when its tries run out; this tells that case from a second cluster
  // having begun.
  ASSERT_GE(encoder::webm::internal::DumpWebM(bytes).clusters.size(), 2u);
  // How many frames reached the file depends on timing, so the expected number is taken from the
  // file's own blocks. ffprobe must then find that many, with exact times, in a file that was
  // never finished.
  const size_t written = encoder::webm::internal::DumpWebM(bytes).frames.size();
  EXPECT_GT(written, 0u);
  EXPECT_EQ(ProbeVideo(out), vp9(160, 120, static_cast<int>(written)));
  EXPECT_EQ(packetTimesMs(out), thirtyPerSecond(static_cast<int>(written)));
}

TEST_F(EncoderTest, ProgressLinesOnStandardError) {
  Run run = encode(TestStream(30, 160, 120), "OVK_PROGRESS=1");
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(probe(run.output), vp9(160, 120, 30));
  // Not a terminal: plain lines, the last with the final counts.
  EXPECT_THAT(run.errors,
              ::testing::MatchesRegex("(frames read [0-9]+, recorded [0-9]+, [^\n]*\n)+"));
  // Starting the search at size - 2 skips the newline that ends the text and finds the one before
  // the last line. For "a\nb\n" it finds index 1, and the rest is "b\n". With a single line rfind
  // returns npos, which plus 1 wraps to 0 and keeps the whole text.
  const std::string last = run.errors.substr(run.errors.rfind('\n', run.errors.size() - 2) + 1);
  EXPECT_THAT(last, StartsWith("frames read 30, recorded 30, "));
}

TEST_F(EncoderTest, HelpAndVersion) {
  for (std::string argument : {"--help", "--version"}) {
    SCOPED_TRACE(argument);
    std::string out =
        testsupport::CommandOutput(Sprintf("'%s' %s </dev/null", OVK_ENCODER, argument));
    EXPECT_THAT(out, StartsWith(argument == "--help" ? "Usage: ovk_encoder" : "ovk_encoder "));
  }
}

// The input, a file, is counted and cut into segments that each start with a key frame: three of
// 100 frames for one encoder, four of 75 for four (whose rests may be split at the end).
TEST_F(EncoderTest, WebCodecsGivesExactTimesADurationAndSeekingAtOneAndFourEncoders) {
  const std::string input = TestStream(300, 320, 240);
  const struct {
    std::string parallel;
    std::vector<int64_t> segmentStarts;
  } cases[] = {{"1", {0, 100, 200}}, {"4", {0, 75, 150, 225}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parallel);
    std::string out = dir() + "/webcodecs" + c.parallel + ".webm";
    Run run = encode(input, "OVK_ENGINE=webcodecs OVK_PARALLEL=" + c.parallel, out);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_THAT(run.errors, IsEmpty());
    EXPECT_EQ(ProbeVideo(out), vp9(320, 240, 300));
    // No frame rate is set here, so these times also show that the webcodecs engine goes by 30
    // frames per second unless told otherwise.
    EXPECT_EQ(packetTimesMs(out), thirtyPerSecond(300));
    EXPECT_EQ(duration(out), "10.000000");
    expectSeekingTo2sGivesFrame60(out);
    // A superset, since key frames beyond the starts of the segments are allowed; a start without
    // one is a failure.
    EXPECT_THAT(keyFrames(out), IsSupersetOf(c.segmentStarts));
  }
}

// An undecodable frame is skipped, frames of other sizes are scaled, and the video has the size
// of the first frame that decodes.
TEST_F(EncoderTest, WebCodecsSkipsUndecodableFramesAndScalesOtherSizes) {
  std::vector<std::string> frames = testsupport::TestFrames(6, 320, 240);
  ASSERT_EQ(frames.size(), 6u);
  // In the first case 2 + 2 + 1 = 5 frames decode, two of them 160x100. In the second the damaged
  // 640x480 frame comes first and must not set the size, leaving 4 frames of 320x240.
  const struct {
    std::string name, input;
    int frames;
  } cases[] = {
      {"undecodable among others",
       frames[0] + frames[1] + testsupport::Undecodable(frames[2]) + TestStream(2, 160, 100) +
           frames[3],
       5},
      {"undecodable first, of another size",
       testsupport::Undecodable(testsupport::TestFrames(1, 640, 480)[0]) + TestStream(4, 320, 240),
       4},
  };
  for (const auto& c : cases) {
    for (std::string parallel : {"1", "3"}) {
      SCOPED_TRACE(c.name + ", " + parallel);
      Run run = encode(c.input, "OVK_ENGINE=webcodecs OVK_PARALLEL=" + parallel);
      EXPECT_EQ(run.status, 0) << run.errors;
      EXPECT_EQ(probe(run.output), vp9(320, 240, c.frames));
    }
  }
}

TEST_F(EncoderTest, WebCodecsTerminationCompletesTheFileAndTheOriginAnswersOnlyItsPrefix) {
  std::string tmp = dir() + "/tmp";
  std::filesystem::create_directory(tmp);
  std::string out = dir() + "/terminated.webm";
  auto [encoder, input] = startEncoder(out, {{"TMPDIR", tmp}, {"OVK_ENGINE", "webcodecs"}});
  std::string frames = TestStream(20, 160, 120);
  ASSERT_EQ(::write(input, frames.data(), frames.size()), ssize_t(frames.size()));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Asked while the encoder is still running on its open input; after the signal there would be no
  // listener to find.
  int port = listeningPort(encoder);
  EXPECT_GT(port, 0);
  for (std::string path : {"/", "/frame/0", "/segment"}) {
    SCOPED_TRACE(path);
    // Sprintf turns %% into a single %, so curl gets %{http_code}. With the body thrown away, the
    // output is the three digits of the status and nothing else.
    EXPECT_EQ(testsupport::CommandOutput(Sprintf(
                  "curl -s -o /dev/null -w '%%{http_code}' http://127.0.0.1:%d%s", port, path)),
              "404");
  }
  ASSERT_EQ(::kill(encoder, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(encoder, &status, 0), encoder);
  ::close(input);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(ProbeVideo(out), vp9(160, 120, 20));
  // 20 frames at the engine's 30 per second, with no rate given.
  EXPECT_EQ(duration(out), "0.666666");
  // Nothing of the encoder's or of the browser's is left there.
  EXPECT_THAT(namesIn(tmp), IsEmpty());
}

TEST_F(EncoderTest, BitrateSetsTheSizeOfBothEngines) {
  const std::string input = TestStream(60, 320, 240);
  for (std::string engine : {"recorder", "webcodecs"}) {
    SCOPED_TRACE(engine);
    Run low = encode(input, "OVK_BITRATE=100000 OVK_ENGINE=" + engine);
    Run high = encode(input, "OVK_BITRATE=5000000 OVK_ENGINE=" + engine);
    EXPECT_EQ(low.status, 0) << low.errors;
    EXPECT_EQ(high.status, 0) << high.errors;
    EXPECT_EQ(probe(low.output), vp9(320, 240, 60));
    EXPECT_EQ(probe(high.output), vp9(320, 240, 60));
    // The rates are 50 times apart, but an encoder meets a target rate only roughly and the
    // container adds its own bytes, so a factor of three is enough to show that the setting takes
    // effect.
    EXPECT_LT(low.output.size() * 3, high.output.size());
  }
}

TEST_F(EncoderTest, BadEngineSettingsEndBeforeABrowserStarts) {
  std::string marker = dir() + "/launched";
  std::string browser = fakeBrowser("touch '" + marker + "'");
  // "WebCodecs" is refused while "webcodecs" works elsewhere in these tests: engine names are
  // case-sensitive.
  for (std::string setting : {"OVK_ENGINE=ffmpeg", "OVK_ENGINE=WebCodecs", "OVK_PARALLEL=0",
                              "OVK_PARALLEL=many", "OVK_BITRATE=1e6"}) {
    SCOPED_TRACE(setting);
    Run run = encode(TestStream(2, 64, 64), setting + " KESTOR_PATH=" + browser);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.output, IsEmpty());
    EXPECT_THAT(run.errors, StartsWith("E"));
    std::string name = setting.substr(0, setting.find('='));
    // For "OVK_PARALLEL=0" the name has 12 characters, the value starts at index 13, and the
    // expected text is ] OVK_PARALLEL="0 with the closing quote left out.
    EXPECT_THAT(run.errors, HasSubstr("] " + name + "=\"" + setting.substr(name.size() + 1)));
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

}  // namespace
}  // namespace tavrel
