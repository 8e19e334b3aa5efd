#include "encoder/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrel::encoder {
namespace {

using ::testing::HasSubstr;

TEST(UsageTest, HelpShowsBothFormsOptionsExamplesEnvironmentAndExitStatuses) {
  const std::string help = usageText();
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
                           "docs/logging.md",
                           "Exit status:",
                           "  2  a usage error"}) {
    EXPECT_THAT(help, HasSubstr(text));
  }
  // Lines fit a terminal of 80 columns.
  for (size_t begin = 0, end; (end = help.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    EXPECT_LE(end - begin, 80u) << help.substr(begin, end - begin);
  }
}

// The options in the order of the README's table: output and encoding, transparency and the
// engines, parts, the browser, messages.
TEST(UsageTest, HelpListsTheOptionsInTheReadmesOrder) {
  const std::string help = usageText();
  const std::string options = help.substr(0, help.find("\nJoin:\n"));
  size_t last = 0;
  for (const char* option :
       {"-o, --output FILE", "-y, --overwrite", "-c, --codec CODEC", "-r, --frame-rate RATE",
        "-b, --bitrate RATE", "--alpha", "--background COLOR", "--engine ENGINE",
        "-j, --parallel N", "--frames FIRST:COUNT", "--count-frames", "--browser PATH",
        "--attach WS_URL", "--progress ", "--no-progress", "-q, --quiet", "-v, --verbose",
        "-h, --help", "--version"}) {
    SCOPED_TRACE(option);
    const size_t at = options.find(std::string("  ") + option);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last);
    last = at;
  }
}

// Each section (a line that ends in ':' at the start of a line begins one) fits a terminal of 24
// rows with the prompt below it, so that every section can be read without scrolling.
TEST(UsageTest, EverySectionFitsOneScreen) {
  const std::string help = usageText();
  std::vector<std::pair<std::string, int>> sections = {{"Usage", 0}};
  for (size_t begin = 0, end; (end = help.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    const std::string line = help.substr(begin, end - begin);
    if (!line.empty() && line[0] != ' ' && line.back() == ':') sections.push_back({line, 0});
    ++sections.back().second;
  }
  EXPECT_GE(sections.size(), 8u);
  for (const auto& [heading, lines] : sections) {
    EXPECT_LE(lines, 23) << heading;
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
