/*
 * Checks the text of a progress line, the value that turns it on, and the two ways a running
 * ProgressLine writes. The last two tests share progressOutput, which counts frames up to 5 beside
 * a live line and returns all that it wrote.
 */
#include "encoder/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/support/capture.h"

namespace tavrel::encoder {
namespace {

using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(FormatProgress, ShowsCountsRateBytesAndTime) {
  // The rate comes from the recorded frames, not from those read: 298 / 10 s = 29.8, where 300
  // would give 30.0.
  EXPECT_EQ(FormatProgress({300, 298, 1'250'000}, std::chrono::seconds(10)),
            "frames read 300, recorded 298, 29.8 fps, 1.25 MB, 10.0 s");
  // With no time elapsed the rate is 0.0 rather than the result of a division by zero.
  EXPECT_EQ(FormatProgress({}, std::chrono::seconds(0)),
            "frames read 0, recorded 0, 0.0 fps, 0.00 MB, 0.0 s");
}

TEST(ProgressWanted, OnlyOne) {
  EXPECT_TRUE(ProgressWanted("1"));
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "yes", "11", " 1"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    EXPECT_FALSE(ProgressWanted(value));
  }
}

// What a progress line on a pipe console wrote while frames were counted up to 5.
std::string progressOutput(bool terminal) {
  return testsupport::CaptureWrites([&](int fd) {
    platform::os::Console console(fd, terminal);
    std::atomic<int64_t> frames = 0;
    // Declared after console and frames, so it is destroyed first and can still use both for its
    // last line.
    ProgressLine line(
        console,
        [&] {
          return ProgressCounts{frames.load(), frames.load(), 0};
        },
        std::chrono::milliseconds(5));
    while (frames < 5) {
      // The wait comes before the count, so that a line showing 0 has time to be written.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++frames;
    }
  });
}

TEST(ProgressLine, WritesPlainLinesAndTheLastCountsAtTheEnd) {
  const std::string out = progressOutput(false);
  EXPECT_THAT(out, StartsWith("frames read 0, recorded 0, "));
  EXPECT_THAT(out, MatchesRegex("(frames read [0-9], recorded [0-9], [^\n]* s\n)+"));
  EXPECT_THAT(out, testing::HasSubstr("\nframes read 5, recorded 5, "));
  EXPECT_THAT(out, EndsWith(" s\n"));
}

TEST(ProgressLine, RedrawsInPlaceOnATerminalAndEndsWithANewline) {
  const std::string out = progressOutput(true);
  EXPECT_THAT(out, StartsWith("\r\x1b[Kframes read 0"));
  // The first newline is also the last character, so no redraw adds one.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_THAT(out.substr(out.rfind('\r')), StartsWith("\r\x1b[Kframes read 5, recorded 5, "));
}

}  // namespace
}  // namespace tavrel::encoder
