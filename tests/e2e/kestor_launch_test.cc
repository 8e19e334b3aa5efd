// Launching the real browser (Debian's chromium) as the encoder's private headless browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "encoder/launcher.h"
#include "platform/os/file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/script.h"

namespace tavrel::encoder {
namespace {

TEST(KestorLaunchTest, StartsTheRealBrowserAndKillsIt) {
  testsupport::ScopedEnv kestor("KESTOR_PATH", "/usr/bin/chromium");
  platform::Result<LaunchedKestor> browser = launchPrivateHeadlessKestor();
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  EXPECT_THAT(browser->address(),
              ::testing::MatchesRegex(R"(ws://127\.0\.0\.1:[0-9]+/devtools/browser/[-0-9a-f]+)"));
  const pid_t pid = browser->pid();
  const std::string profile = browser->profile_dir();
  EXPECT_FALSE(browser->Kill());
  EXPECT_TRUE(testsupport::ProcessGone(pid));
  EXPECT_FALSE(platform::os::Exists(profile));
}

}  // namespace
}  // namespace tavrel::encoder
