// The encoder under recording security hooks: its profile directory, the browser start and the
// debugging connections all pass the checks, with the real browser.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/securityhook/securityhook.h"
#include "encoder/driver.h"
#include "platform/os/file.h"
#include "platform/os/hooks.h"
#include "platform/sync/chan.h"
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

TEST(SecurityHookEncoderTest, ProfileBrowserStartAndDialsPassTheChecks) {
  base::securityhook::Start();
  platform::Result<os::TempDir> dir = os::TempDir::Make("/tmp", "securityhook_e2e.");
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  testsupport::ScopedEnv url("OVK_BROWSER_WS_URL", std::nullopt);
  testsupport::ScopedEnv tmp("TMPDIR", dir->path());
  platform::Result<os::File> out =
      os::OpenFile(dir->path() + "/out.webm", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  int input[2];
  ASSERT_EQ(pipe(input), 0);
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
    status = encoder::runEncoder(input[0], out->fd(), never);
  }
  close(input[0]);
  EXPECT_EQ(status, 0);

  const std::vector<FileCheck> checks = files.checks();
  // The browser's start, among others (the launcher's watchdog).
  auto start = std::find_if(checks.begin(), checks.end(), [](const FileCheck& c) {
    return c.operation == os::kOpStart && !profileOf(c).empty();
  });
  ASSERT_NE(start, checks.end());
  EXPECT_EQ(start->access, os::kAccessExec);
  const std::string profile = profileOf(*start);
  EXPECT_THAT(profile, StartsWith(dir->path() + "/ovk_encoder_kestor_profile."));
  EXPECT_THAT(checks, Contains(FileCheck{
                          os::kAccessRead, profile + "/DevToolsActivePort", os::kOpOpen, {}}));
  EXPECT_THAT(checks, Contains(FileCheck{os::kAccessRemove, profile, os::kOpRemove, {}}));
  const std::vector<DialCheck> connections = dials.checks();
  EXPECT_THAT(connections, Not(IsEmpty()));
  EXPECT_THAT(connections, Each(Field(&DialCheck::network, "tcp")));
  EXPECT_THAT(connections, Each(Field(&DialCheck::address, StartsWith("127.0.0.1:"))));
}

}  // namespace
}  // namespace tavrel
