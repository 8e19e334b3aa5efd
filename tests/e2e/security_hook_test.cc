// The encoder under recording security hooks: its profile directory, the browser start and the
// debugging connections all pass the checks, with the real browser.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/securityhook/securityhook.h"
#include "encoder/driver.h"
#include "platform/os/file.h"
#include "platform/os/hooks.h"
#include "platform/sync/chan.h"
#include "tests/support/browser_process.h"
#include "tests/support/media.h"
#include "tests/support/scoped_env.h"
#include "tests/support/security_recorders.h"

namespace tavrel {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::DialCheck;
using testsupport::FileCheck;
namespace os = platform::os;

// The profile directory that a browser start names in its arguments; empty when none does.
std::string profileOf(const FileCheck& start) {
  const std::string option = "--user-data-dir=";
  for (const std::string& arg : start.args) {
    if (arg.starts_with(option)) return arg.substr(option.size());
  }
  return "";
}

// What the encoder asked the security hooks while it recorded three frames with
// OVK_BROWSER_WS_URL set to browserURL (nullopt: a private browser) and TMPDIR set to tmp.
struct Checks {
  std::vector<FileCheck> files;
  std::vector<DialCheck> dials;
};
Checks encodeUnderRecorders(const std::string& tmp, std::optional<std::string> browserURL) {
  testsupport::ScopedEnv url("OVK_BROWSER_WS_URL", browserURL);
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp);
  platform::Result<os::File> out =
      os::OpenFile(tmp + "/out.webm", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(out.ok()) << out.error().Text();
  int input[2];
  EXPECT_EQ(pipe(input), 0);
  const std::string frames = testsupport::TestStream(3, 64, 64);

  testsupport::SecurityFileRecorder files;
  testsupport::SecurityDialRecorder dials;
  int status;
  {
    std::jthread feeder([&] {
      static_cast<void>(write(input[1], frames.data(), frames.size()));
      close(input[1]);
    });
    platform::Signal never;
    platform::Result<encoder::Settings> settings = encoder::ReadSettings(std::getenv);
    EXPECT_TRUE(settings.ok());
    status =
        encoder::runEncoder({.settings = *settings}, {.in = input[0], .out = out->fd()}, never);
  }
  close(input[0]);
  EXPECT_EQ(status, 0);
  return {files.checks(), dials.checks()};
}

class SecurityHookEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base::securityhook::Start(); }

  platform::os::TempDir dir_ = std::move(os::TempDir::Make("/tmp", "securityhook_e2e.")).value();
};

TEST_F(SecurityHookEncoderTest, ThePrivateBrowsersProfileAndStartPassTheChecks) {
  const Checks checks = encodeUnderRecorders(dir_.path(), std::nullopt);
  // The browser's start, among others (the launcher's watchdog).
  auto start = std::find_if(checks.files.begin(), checks.files.end(), [](const FileCheck& c) {
    return c.operation == os::kOpStart && !profileOf(c).empty();
  });
  ASSERT_NE(start, checks.files.end());
  EXPECT_EQ(start->access, os::kAccessExec);
  const std::string profile = profileOf(*start);
  EXPECT_THAT(profile, StartsWith(dir_.path() + "/ovk_encoder."));
  EXPECT_THAT(
      checks.files,
      Contains(FileCheck{os::kAccessWrite, profile + "/kestor-stderr.log", os::kOpOpen, {}}));
  EXPECT_THAT(checks.files, Contains(FileCheck{os::kAccessRemove, profile, os::kOpRemove, {}}));
  // The private browser is driven over a pipe: no connection is made.
  EXPECT_THAT(checks.dials, IsEmpty());
}

TEST_F(SecurityHookEncoderTest, TheDialsToARunningBrowserPassTheChecks) {
  auto browser = testsupport::BrowserProcess::Start();
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  const Checks checks = encodeUnderRecorders(dir_.path(), (*browser)->BrowserURL());
  EXPECT_THAT(checks.dials, Not(IsEmpty()));
  EXPECT_THAT(checks.dials, Each(Field(&DialCheck::network, "tcp")));
  EXPECT_THAT(checks.dials, Each(Field(&DialCheck::address, StartsWith("127.0.0.1:"))));
}

}  // namespace
}  // namespace tavrel
