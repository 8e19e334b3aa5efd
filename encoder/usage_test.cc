/*
 * Guards the help and version texts against accidental changes: the help must contain a list of
 * phrases and fit the width of a terminal, and the version line is compared whole.
 */
#include "encoder/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavrel::encoder {
namespace {

using ::testing::HasSubstr;

TEST(UsageTest, HelpShowsBothFormsOptionsExamplesEnvironmentAndExitStatuses) {
  const std::string help = usageText();
  // A phrase may stand anywhere in the help, so order and section are not checked. Argument names
  // matter: "-o, --output FILE" is not met by the "-o, --output OUT" of join. Renaming a listed
  // option or variable means changing it here too.
  for (const char* text : {"Usage: ovk_encoder [OPTIONS] [INPUT...]",
                           "ovk_encoder < FRAMES > OUT.webm",
                           "-o, --output FILE",
                           "-y, --overwrite",
                           "-c, --codec CODEC",
                           "-r, --frame-rate RATE",
                           "-b, --bitrate RATE",
                           "--engine ENGINE",
                           "-j, --parallel N",
                           "--browser PATH",
                           "--attach WS_URL",
                           "--progress",
                           "--no-progress",
                           "-q, --quiet",
                           "-v, --verbose",
                           "-h, --help",
                           "--version",
                           "Examples:",
                           "ffmpeg -i in.mp4",
                           "frames/",
                           "python3",
                           "Environment",
                           "OVK_BROWSER_WS_URL",
                           "OVK_FRAME_RATE",
                           "OVK_ENGINE",
                           "OVK_CODEC",
                           "OVK_PARALLEL",
                           "OVK_BITRATE",
                           "OVK_PROGRESS",
                           "KESTOR_PATH",
                           "TMPDIR",
                           "TOLVARI_VMODULE",
                           "README",
                           "Exit status:",
                           "  2  a usage error"}) {
    // An EXPECT lets the loop go on, so one run reports every phrase that is missing.
    EXPECT_THAT(help, HasSubstr(text));
  }
  // Lines fit a terminal of 80 columns.
  for (size_t begin = 0, end; (end = help.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    // The position end is that of the line break, which is not counted: 80 characters pass and 81
    // fail. Text after the last line break would go unmeasured, because the loop stops when it
    // finds no further one.
    EXPECT_LE(end - begin, 80u) << help.substr(begin, end - begin);
  }
}

// Covers the replacement for an empty label and the closing line break. Linked with a stamped
// label, this test would fail.
TEST(UsageTest, VersionShowsNameAndStampedVersion) {
  // This test program carries no build stamp, so its label is the default, empty.
  EXPECT_EQ(versionLine(), "ovk_encoder unknown\n");
}

}  // namespace
}  // namespace tavrel::encoder
