/*
 * Checks how skipped images are counted, worded and traced to their files. SkipTally turns each
 * Skipped call into a count and, under encoder=1, a log line; SkipSummary words such counts;
 * ImageFiles finds the input that a frame came from. Skipped takes image numbers from 1, while the
 * log shows them from 0 or from a given first frame.
 */
#include "encoder/skips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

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
  // Both passes of the loop write into this one capture: five messages at the end, not ten, show
  // that only one pass logs, while the counts must hold in both.
  testsupport::LogCapture log;
  for (const char* vmodule : {"", "encoder=1"}) {
    SCOPED_TRACE(vmodule);
    log::SetVmodule(vmodule);
    SkipTally tally([] { return int64_t{7}; });  // image 7 was cut off
    tally.Skipped(1, SkipReason::kNotPNG);
    tally.Skipped(3, SkipReason::kUndecodable);
    tally.Skipped(4, SkipReason::kNoSize);
    tally.Skipped(5, SkipReason::kNotPNG);
    // Passed as undecodable, but 7 is the number that the callback gives, so it counts as cutOff
    // and undecodable stays at 1.
    tally.Skipped(7, SkipReason::kUndecodable);
    const SkipCounts counts = tally.counts();
    EXPECT_EQ(counts.notPNG, 2);
    EXPECT_EQ(counts.undecodable, 1);
    EXPECT_EQ(counts.noSize, 1);
    EXPECT_EQ(counts.cutOff, 1);
    EXPECT_EQ(counts.withoutHeader, 2);
    // 2 + 1 + 1 + 1: withoutHeader is not added, or the total would be 7.
    EXPECT_EQ(counts.Total(), 5);
  }
  log::SetVmodule("");
  EXPECT_THAT(log.Messages(),
              ::testing::ElementsAre("W image 0 skipped: not a PNG image",
                                     "W image 2 skipped: does not decode",
                                     "W image 3 skipped: no size (a width or height of 0)",
                                     "W image 4 skipped: not a PNG image",
                                     "W image 6 skipped: cut off at the end of the input"));
}

// A part's images are numbered as --frames numbers them, and named by the file that holds them.
TEST(SkipTallyTest, ShowsTheImageAsFramesNumbersItWithItsFile) {
  testsupport::LogCapture log;
  log::SetVmodule("encoder=1");
  std::vector<int64_t> asked;
  // Image 1 becomes frame 15 + 1 - 1 = 15, image 3 frame 17. An empty name leaves the parentheses
  // out of the message.
  SkipTally tally([] { return int64_t{0}; }, 15, [&asked](int64_t frame) {
    asked.push_back(frame);
    return frame == 15 ? std::string("frames/f16.png") : std::string();
  });
  tally.Skipped(1, SkipReason::kNotPNG);
  tally.Skipped(3, SkipReason::kUndecodable);
  log::SetVmodule("");
  EXPECT_EQ(asked, (std::vector<int64_t>{15, 17}));
  EXPECT_THAT(log.Messages(),
              ::testing::ElementsAre("W image 15 (frames/f16.png) skipped: not a PNG image",
                                     "W image 17 skipped: does not decode"));
}

class ImageFilesTest : public testsupport::TempDirTest {};

// Frames are numbered across the inputs: bytes that are no PNG image take a number, an empty file
// takes none. A single file is named for whatever frame is asked, even past its end; from a "-" or
// a missing file on, names are empty, even for one.png's frame.
TEST_F(ImageFilesTest, NamesTheFileThatHoldsEachFrame) {
  testsupport::WriteFile(Path("two.png"), testsupport::TestStream(2, 16, 8));  // frames 0, 1
  testsupport::WriteFile(Path("jpeg.png"), "\xff\xd8 not a PNG image");       // frame 2
  testsupport::WriteFile(Path("empty.png"), "");                              // none
  testsupport::WriteFile(Path("one.png"), testsupport::TestStream(1, 16, 8));  // frame 3
  const std::vector<std::string> files = {Path("two.png"), Path("jpeg.png"), Path("empty.png"),
                                          Path("one.png")};
  const struct {
    std::string name;
    std::vector<std::string> inputs;
    std::vector<std::string> want;  // frames 0 to 4
  } cases[] = {
      {"files", files, {Path("two.png"), Path("two.png"), Path("jpeg.png"), Path("one.png"), ""}},
      {"one file", {Path("one.png")}, {Path("one.png"), Path("one.png"), Path("one.png"),
                                       Path("one.png"), Path("one.png")}},
      {"standard input", {}, {"", "", "", "", ""}},
      {"standard input between files",
       {Path("two.png"), "-", Path("one.png")},
       {Path("two.png"), Path("two.png"), "", "", ""}},
      {"a file that is gone", {Path("two.png"), Path("gone.png")},
       {Path("two.png"), Path("two.png"), "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFiles images(c.inputs);
    // Each want list needs five entries, as want[frame] is not range-checked.
    for (int64_t frame = 4; frame >= 0; --frame) {  // also asked out of order
      SCOPED_TRACE(frame);
      EXPECT_EQ(images.FileOf(frame), c.want[frame]);
    }
  }
}

}  // namespace
}  // namespace tavrel::encoder
