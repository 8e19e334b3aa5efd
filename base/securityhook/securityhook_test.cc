/*
 * Exercises the checks directly, through the platform's file, process and websocket operations,
 * and through start-up itself. The fixture installs the checks; a test that needs a hook creates
 * recorders, which note the questions asked and can answer with an error. Slots and hook points
 * belong to the whole process, so the tests share them, and the start-up failures run in child
 * processes of their own.
 */
#include "base/securityhook/securityhook.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/hooks.h"
#include "platform/os/process.h"
#include "platform/sync/context.h"
#include "platform/websocket/websocket.h"
#include "tests/support/security_recorders.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::base::securityhook {
namespace {

using platform::Error;
using platform::Result;
using ::testing::ElementsAre;
using testsupport::DialCheck;
using testsupport::FileCheck;
namespace os = platform::os;

using RecordingDial = testsupport::SecurityDialRecorder;
using RecordingFile = testsupport::SecurityFileRecorder;

class SecurityHookTest : public testsupport::TempDirTest {
 protected:
  // Runs before each test of the fixture; after the first call in a process Start returns at once,
  // so the hook points are taken only once.
  void SetUp() override {
    Start();
    TempDirTest::SetUp();
  }
};

TEST_F(SecurityHookTest, EmptySlotsAllowEverything) {
  EXPECT_FALSE(CheckNetConnection("tcp", "127.0.0.1:1"));
  EXPECT_FALSE(CheckFileOperation(os::kAccessRead, "/etc/passwd", os::kOpOpen, {}));
  EXPECT_FALSE(os::CheckDial("tcp", "127.0.0.1:1"));
  EXPECT_FALSE(os::CheckFile(os::kAccessRemove, "/x", os::kOpRemove));
  // Files and processes behave as without the checks.
  Result<os::File> f = os::OpenFile(Path("f"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(os::Symlink("f", Path("link")));
  EXPECT_FALSE(os::RemoveAll(Path("link")));
  Result<os::Child> child = os::StartProcess("true", {});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  EXPECT_EQ(*child->Wait(), 0);
}

TEST_F(SecurityHookTest, ChecksPassTheirQuestionsOnUnchanged) {
  RecordingDial dial;
  RecordingFile file;
  const std::vector<std::string> args = {"a", "b c"};
  EXPECT_FALSE(CheckNetConnection("unixgram", "/dev/log"));
  EXPECT_FALSE(CheckFileOperation(8, "/bin/x", 1, args));
  EXPECT_THAT(dial.checks(), ElementsAre(DialCheck{"unixgram", "/dev/log"}));
  EXPECT_THAT(file.checks(), ElementsAre(FileCheck{8, "/bin/x", 1, args}));
}

TEST_F(SecurityHookTest, PlatformOperationsAskTheSlotsWithTheirCodes) {
  RecordingFile file;
  RecordingDial dial;
  Result<os::File> f = os::OpenFile(Path("f"), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_FALSE(os::Symlink("f", Path("link")));
  EXPECT_FALSE(os::RemoveAll(Path("link")));
  Result<os::Child> child = os::StartProcess("/bin/true", std::vector<std::string>{"x"});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // The dial's outcome is dropped because only the question asked beforehand matters, so nothing
  // has to listen on port 1.
  static_cast<void>(
      platform::websocket::Dial(platform::Context::Background(), "ws://127.0.0.1:1/", {}));
  // Questions arrive in the order of the operations above. O_RDWR asks with access 3; a link asks
  // to write its new path and passes the old one as argument.
  EXPECT_THAT(file.checks(),
              ElementsAre(FileCheck{3, Path("f"), 2, {}}, FileCheck{2, Path("link"), 5, {"f"}},
                          FileCheck{4, Path("link"), 4, {}}, FileCheck{8, "/bin/true", 1, {"x"}}));
  EXPECT_THAT(dial.checks(), ElementsAre(DialCheck{"tcp", "127.0.0.1:1"}));
}

TEST_F(SecurityHookTest, RefusalFailsEachOperationNamingItAndItsPath) {
  const Error refused = Error::New("refused by policy");
  RecordingFile file(refused);
  RecordingDial dial(refused);
  // Calls the C library directly, so the refusing file hook has no say in it.
  ASSERT_EQ(mkdir(Path("d").c_str(), 0700), 0);
  const struct {
    std::string name;
    Error err;
    std::string want;
  } cases[] = {
      {"open", os::OpenFile(Path("new"), O_WRONLY | O_CREAT, 0600).error(),
       "open " + Path("new") + ": refused by policy"},
      {"remove", os::RemoveAll(Path("d")), "remove " + Path("d") + ": refused by policy"},
      {"link", os::Symlink("old", Path("link")),
       "symlink old " + Path("link") + ": refused by policy"},
      {"start", os::StartProcess("/bin/true", {}).error(), "start /bin/true: refused by policy"},
      {"dial",
       platform::websocket::Dial(platform::Context::Background(), "ws://127.0.0.1:1/x", {}).error(),
       "dial tcp 127.0.0.1:1: refused by policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_TRUE(c.err.Is(refused));
  }
  // A refused operation must leave no trace: new and link are missing and d survives. lstat looks
  // at the link itself; following it to the absent old would fail even if the link had been made.
  struct stat st;
  EXPECT_NE(lstat(Path("new").c_str(), &st), 0);
  EXPECT_NE(lstat(Path("link").c_str(), &st), 0);
  EXPECT_EQ(lstat(Path("d").c_str(), &st), 0);
}

TEST(SecurityHookStartTest, StartIsIdempotent) {
  Start();
  Start();
  // The platform refuses even the same function a second time, which shows that both points are
  // held after Start.
  EXPECT_FALSE(os::SetDialHook(&CheckNetConnection));
  EXPECT_FALSE(os::SetFileHook(&CheckFileOperation));
}

Error allowAll(std::string_view, std::string_view) { return Error(); }
Error allowAllFiles(int, std::string_view, int64_t, std::span<const std::string>) {
  return Error();
}

TEST(SecurityHookStartDeathTest, TakenHookPointEndsStartUp) {
  // The threadsafe style runs the binary afresh for each child, so Start has not run there; in a
  // fork of a process where it had, it would return before reaching a hook point.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static_cast<void>(os::SetDialHook(&allowAll));
        Start();
      },
      ::testing::ExitedWithCode(2),
      "^panic: SetDialHook called more than once\n\nthread 1 \\[running\\]:\n.*Start");
  // Here the dial point is free, so Start takes it and fails on the file point.
  EXPECT_EXIT(
      {
        static_cast<void>(os::SetFileHook(&allowAllFiles));
        Start();
      },
      ::testing::ExitedWithCode(2),
      "^panic: SetFileHook called more than once\n\nthread 1 \\[running\\]:\n.*Start");
}

}  // namespace
}  // namespace tavrel::base::securityhook
