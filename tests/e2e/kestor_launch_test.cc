// Launching the real browser (Debian's chromium) as the encoder's private headless browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "encoder/launcher.h"
#include "platform/os/file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/script.h"

namespace tavrel::encoder {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class KestorLaunchTest : public ::testing::Test {
 protected:
  // A private TMPDIR of the given length (at least that of the test's own directory).
  void UseTmpdir(size_t length) {
    std::string tmp = dir_.path() + "/t";
    if (tmp.size() < length) tmp.append(length - tmp.size(), 'x');
    std::filesystem::create_directory(tmp);
    tmpdir_.emplace("TMPDIR", tmp);
    tmp_ = tmp;
  }

  std::vector<std::string> leftInTmpdir() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  testsupport::ScopedEnv kestor_{"KESTOR_PATH", "/usr/bin/chromium"};
  platform::os::TempDir dir_ =
      std::move(platform::os::TempDir::Make("/tmp", "kestor_launch_test.")).value();
  std::optional<testsupport::ScopedEnv> tmpdir_;
  std::string tmp_;
};

TEST_F(KestorLaunchTest, StartsTheRealBrowserAndKillsItLeavingNothingBehind) {
  UseTmpdir(0);
  platform::Result<LaunchedKestor> browser =
      launchPrivateHeadlessKestor(platform::Context::Background());
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  EXPECT_THAT(browser->address(),
              ::testing::MatchesRegex(R"(ws://127\.0\.0\.1:[0-9]+/devtools/browser/[-0-9a-f]+)"));
  const pid_t group = browser->pid();
  EXPECT_EQ(getpgid(group), group);
  EXPECT_GT(testsupport::RunningInGroup(group).size(), 1u);  // the browser and its helpers
  const std::string profile = browser->profile_dir();
  EXPECT_FALSE(browser->Kill());
  EXPECT_THAT(testsupport::RunningInGroup(group), IsEmpty());
  EXPECT_FALSE(platform::os::Exists(profile));
  // The browser's own temporary directory (its singleton socket) is gone too.
  EXPECT_THAT(leftInTmpdir(), IsEmpty());
}

TEST_F(KestorLaunchTest, ABrowserThatEndsAtOnceIsNoticedAtOnce) {
  // The browser's socket path would be too long for it: it ends at once.
  UseTmpdir(70);
  const auto start = std::chrono::steady_clock::now();
  platform::Result<LaunchedKestor> browser =
      launchPrivateHeadlessKestor(platform::Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(browser.ok());
  EXPECT_THAT(browser.error().Text(),
              HasSubstr("private Kestor exited before announcing itself: "));
  EXPECT_THAT(browser.error().Text(), HasSubstr("Socket path too long"));
  EXPECT_THAT(leftInTmpdir(), IsEmpty());
}

}  // namespace
}  // namespace tavrel::encoder
