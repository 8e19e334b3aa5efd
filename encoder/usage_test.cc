#include "encoder/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/capture.h"

namespace tavrel::encoder {
namespace {

using ::testing::HasSubstr;

// The status and what answerArguments wrote for the arguments after the program's name.
std::pair<std::optional<int>, std::string> answer(std::vector<std::string> args) {
  args.insert(args.begin(), "ovk_encoder");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::optional<int> status;
  std::string out = testsupport::CaptureWrites([&](int fd) { status = answerArguments(argv, fd); });
  return {status, out};
}

TEST(AnswerArguments, HelpShowsUsageEnvironmentAndExitStatuses) {
  auto [status, out] = answer({"--help"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, usageText());
  for (const char* text : {"usage: ovk_encoder", "OVK_BROWSER_WS_URL", "OVK_FRAME_RATE",
                           "OVK_ENGINE", "OVK_PARALLEL", "OVK_BITRATE", "OVK_PROGRESS",
                           "KESTOR_PATH", "TMPDIR", "TOLVARI_VMODULE", "exit status:"}) {
    EXPECT_THAT(out, HasSubstr(text));
  }
}

TEST(AnswerArguments, VersionShowsNameAndStampedVersion) {
  auto [status, out] = answer({"--version", "--help"});
  EXPECT_EQ(status, 0);
  // This test program carries no build stamp, so its label is the default, empty.
  EXPECT_EQ(out, "ovk_encoder unknown\n");
}

TEST(AnswerArguments, EveryOtherArgumentIsIgnored) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"-h"}, {"help"}, {"--helpx"}, {"x", "--help"}, {""}}) {
    SCOPED_TRACE(args.empty() ? "none" : args[0]);
    auto [status, out] = answer(args);
    EXPECT_EQ(status, std::nullopt);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace tavrel::encoder
