/*
 * Checks the wording of the closing line from fixed counts, then gives a tally five skips and
 * reads back both its counts and the lines logged.
 */
#include "encoder/skips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "tests/support/log_capture.h"

namespace tavrel::encoder {
namespace {

using engine::SkipReason;

TEST(SkipSummaryTest, CountsByReasonAndLeavesOutTheNoughts) {
  const struct {
    SkipCounts counts;
    int64_t images;
    std::string want;
  } cases[] = {
      {{.notPNG = 1}, 4, "1 of 4 images skipped (1 not PNG)"},
      {{.undecodable = 2, .cutOff = 1}, 30, "3 of 30 images skipped (2 undecodable, 1 cut off)"},
      {{.notPNG = 1, .undecodable = 2, .noSize = 3, .cutOff = 4},
       12,
       "10 of 12 images skipped (1 not PNG, 2 undecodable, 3 without a size, 4 cut off)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SkipSummary(c.counts, c.images), c.want);
  }
}

TEST(SkipTallyTest, CountsEachSkipAndShowsItAtVerbosityOne) {
  testsupport::LogCapture log;
  // The same skips run twice, first without and then with verbose lines. The counts must agree
  // both times, but only the second round logs, so five messages are wanted at the end, not ten.
  for (const char* vmodule : {"", "encoder=1"}) {
    SCOPED_TRACE(vmodule);
    log::SetVmodule(vmodule);
    SkipTally tally([] { return int64_t{7}; });  // image 7 was cut off
    tally.Skipped(1, SkipReason::kNotPNG);
    tally.Skipped(3, SkipReason::kUndecodable);
    tally.Skipped(4, SkipReason::kNoSize);
    tally.Skipped(5, SkipReason::kNotPNG);
    // Reported as undecodable, but 7 is the cut-off image, so it goes to cutOff and undecodable
    // stays at 1.
    tally.Skipped(7, SkipReason::kUndecodable);
    const SkipCounts counts = tally.counts();
    EXPECT_EQ(counts.notPNG, 2);
    EXPECT_EQ(counts.undecodable, 1);
    EXPECT_EQ(counts.noSize, 1);
    EXPECT_EQ(counts.cutOff, 1);
    // Images 1 and 5, already counted in notPNG. Total() leaves this field out, so it is 2 + 1 + 1
    // + 1 = 5 and not 7.
    EXPECT_EQ(counts.withoutHeader, 2);
    EXPECT_EQ(counts.Total(), 5);
  }
  // The setting belongs to the log and not to the tally, so it is put back for the tests that
  // follow.
  log::SetVmodule("");
  EXPECT_THAT(log.Messages(),
              ::testing::ElementsAre("W image 1 skipped: not a PNG image",
                                     "W image 3 skipped: does not decode",
                                     "W image 4 skipped: no size (a width or height of 0)",
                                     "W image 5 skipped: not a PNG image",
                                     "W image 7 skipped: cut off at the end of the input"));
}

}  // namespace
}  // namespace tavrel::encoder
