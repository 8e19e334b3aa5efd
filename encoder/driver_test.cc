/*
 * Checks what a run leaves for its caller: the exit status, the output bytes and the log lines.
 * Fake engines stand where real encoding would be and write one byte for each frame they accept,
 * so the length of the output counts frames. The table tests go through runWith, which feeds the
 * input by one pipe, collects the output from another and captures the log; the last test calls
 * runEngine directly, because its output must be a terminal.
 */
#include "encoder/driver.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "encoder/engine/intake.h"
#include "encoder/frames/png_frames.h"
#include "log/log.h"
#include "platform/sync/chan.h"
#include "tests/support/fake_browser.h"
#include "tests/support/log_capture.h"
#include "tests/support/media.h"

namespace tavrel::encoder {
namespace {

using Kind = engine::Outcome::Kind;

// An engine that takes every frame, writes one byte for each, and ends as kind says; when it
// has failed it writes its own line first.
template <Kind kind>
engine::Outcome fakeEngine(const engine::Job& job) {
  while (auto frame = job.frames.Receive()) {
    job.counters.framesRead.fetch_add(1);
    if (platform::Error err = job.output.Append("f")) return engine::Outcome::Failed(err);
  }
  // Made for every kind but returned only when kind is not kDone; the tables below look for its
  // text in the log.
  platform::Error err = platform::Error::New("the fake failed");
  if (kind == Kind::kFailedReported) log::Errorf("fake engine: %v", err);
  return {kind, kind == Kind::kDone ? platform::Error() : err};
}

// An engine that takes the frames as the real ones do and writes one byte for each that
// "decodes": a frame that holds "bad" does not.
engine::Outcome intakeEngine(const engine::Job& job) {
  engine::Intake intake(job);
  // n follows the numbering that Skipped expects, so it advances for a skipped frame too. Images
  // that Next itself rejects never reach the loop and take no number.
  for (int64_t n = 0; std::optional<engine::IntakeFrame> frame = intake.Next({}); ++n) {
    if (frame->data.find("bad") != std::string::npos) {
      intake.Skipped(n, engine::SkipReason::kUndecodable);
    } else if (platform::Error err = job.output.Append("f")) {
      return engine::Outcome::Failed(err);
    }
  }
  return engine::Outcome::Done();
}

// Never reset, so a test compares it with the value read beforehand.
std::atomic<int> enginesRun = 0;

engine::Outcome countingEngine(const engine::Job& job) {
  ++enginesRun;
  return fakeEngine<Kind::kDone>(job);
}

struct DriverRun {
  int status = -1;
  std::string output;
  std::vector<std::string> lines;
};

// Runs the driver with engine on input, against a browser that answers nothing.
DriverRun runWith(engine::Engine engine, const std::string& input, Invocation setup = {},
                  bool stderrTerminal = false) {
  testsupport::FakeBrowser browser;
  setup.settings.browserAddress = browser.BrowserURL();
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // The whole input is written before anything reads it, so it must fit the pipe's buffer or this
  // call blocks. Closing the write end then lets the driver see the end of the input.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  DriverRun run;
  testsupport::LogCapture log;
  platform::Signal terminate;
  run.status = runEngine(engine, setup,
                         {.in = in[0], .out = out[1], .stderrTerminal = stderrTerminal}, terminate);
  ::close(in[0]);
  ::close(out[1]);
  char buffer[4096];
  // The loop ends only because the write end is closed first. The output must fit the pipe's
  // buffer too, as nothing drains it during the run.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  ::close(out[0]);
  run.lines = log.Messages();
  return run;
}

// Two images as the splitter cuts them: anything from one signature to the next.
const std::string kTwoImages = "\x89PNG\r\n\x1a\nfirst\x89PNG\r\n\x1a\nsecond";

// The fake engine ignores what a frame holds, so both images give a byte and the output is ff even
// where the run fails. A failure that the engine has logged must not be logged again by the
// driver.
TEST(DriverTest, EveryOutcomeIsReportedOnceWhateverTheEngine) {
  const struct {
    const char* name;
    engine::Engine engine;
    const char* vmodule;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"done", fakeEngine<Kind::kDone>, "", 0, {}},
      {"set-up failure, silent", fakeEngine<Kind::kSetUpFailed>, "", 1, {}},
      {"set-up failure at encoder=1",
       fakeEngine<Kind::kSetUpFailed>,
       "encoder=1",
       1,
       {"E encoder set-up failed: the fake failed"}},
      {"failure already reported",
       fakeEngine<Kind::kFailedReported>,
       "",
       1,
       {"E fake engine: the fake failed"}},
      {"failure to report", fakeEngine<Kind::kFailed>, "", 1, {"E the fake failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::SetVmodule(c.vmodule);
    DriverRun run = runWith(c.engine, kTwoImages);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, "ff");
    EXPECT_EQ(run.lines, c.lines);
  }
  // The setting outlives the loop, so it is cleared for later tests.
  log::SetVmodule("");
}

// A set-up failure is told in words to a person: in the arguments form, or on a terminal.
TEST(DriverTest, SetUpFailuresInWordsForAPerson) {
  const std::vector<std::string> inWords = {
      "E cannot set the recording up in the browser: the fake failed"};
  const struct {
    const char* name;
    bool forPeople, stderrTerminal;
    std::vector<std::string> lines;
  } cases[] = {
      {"a script", false, false, {}},
      {"the arguments form", true, false, inWords},
      {"standard error on a terminal", false, true, inWords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun run = runWith(fakeEngine<Kind::kSetUpFailed>, kTwoImages, {.forPeople = c.forPeople},
                            c.stderrTerminal);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines, c.lines);
  }
}

// A PNG file of intact chunks (of a 2x3 image; the data does not decode).
std::string png(const std::string& data) {
  return std::string(frames::kPNGSignature) +
         testsupport::PNGChunk("IHDR", std::string("\0\0\0\x02\0\0\0\x03\x08\x02\0\0\0", 13)) +
         testsupport::PNGChunk("IDAT", data) + testsupport::PNGChunk("IEND", "");
}

// In the case with every reason the images are, from 1: junk, good, bad, noSize, good, cutOff.
// Numbers 1, 3, 4 and 6 are skipped, and the last is counted once, as cut off.
TEST(DriverTest, SkippedImagesAreCountedAndInputWithoutAnyIsAFailure) {
  const std::string good = png("good"), bad = png("bad");
  std::string noSize = good;
  // The field starts at byte 16, after 8 bytes of signature, 4 of chunk length and 4 of chunk
  // type. Four bytes replace four, so nothing after them moves.
  noSize.replace(16, 4, std::string(4, '\0'));  // the width
  // Drops 3 of the 4 checksum bytes that end the IEND chunk, so the input stops inside the image.
  const std::string cutOff = bad.substr(0, bad.size() - 3);
  const struct {
    const char* name;
    std::string input;
    int status;
    std::string output;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", 0, "", {}},
      {"all good", good + good, 0, "ff", {}},
      {"JPEG", "\xff\xd8\xff\xe0JFIF", 1, "", {"E no PNG image in the input (8 bytes read)"}},
      {"one not PNG among them",
       good + "\xff\xd8\xff\xe0JFIF" + good,
       0,
       "ff",
       {"W 1 of 3 images skipped (1 not PNG)"}},
      {"every reason",
       "junk" + good + bad + noSize + good + cutOff,  // the last one undecodable too
       0,
       "ff",
       {"W 4 of 6 images skipped (1 not PNG, 1 undecodable, 1 without a size, 1 cut off)"}},
      {"nothing decodes",
       bad + bad,
       1,
       "",
       {"E no image could be encoded: 2 of 2 images skipped (2 undecodable)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun run = runWith(intakeEngine, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.lines, c.lines);
  }
}

TEST(DriverTest, StandardOutputOnATerminalIsRefusedBeforeAnythingStarts) {
  int terminal, other;
  ASSERT_EQ(::openpty(&terminal, &other, nullptr, nullptr, nullptr), 0);
  testsupport::LogCapture log;
  platform::Signal terminate;
  const int before = enginesRun;
  Invocation setup;
  // A failed dial would also give status 1, so the unchanged engine count and the single log line
  // show that the refusal came first.
  setup.settings.browserAddress = "ws://127.0.0.1:1/never/dialled";
  EXPECT_EQ(runEngine(countingEngine, setup, {.in = STDIN_FILENO, .out = other}, terminate), 1);
  EXPECT_EQ(enginesRun, before);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"E standard output is a terminal; redirect "
                                                     "it (> out.webm) or use -o FILE"});
  ::close(terminal);
  ::close(other);
}

}  // namespace
}  // namespace tavrel::encoder
