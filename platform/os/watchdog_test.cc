/*
 * Runs real watchdogs against scratch directory trees and process groups, and checks what is left
 * once they have ended. Most tests end the watchdog from within through Finish or FinishWatchdogs;
 * one kills the owning process instead and has to watch the clean-up from outside. The fixture
 * makes a fresh temporary directory for each test, and the trees, scripts and links are built
 * under it. In these checks an Error that converts to false means success, hence EXPECT_FALSE
 * around Guard and Finish.
 */
#include "platform/os/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/os/file.h"
#include "platform/os/process.h"
#include "platform/text/format.h"
#include "tests/support/recording_hook.h"
#include "tests/support/script.h"

namespace tavrel::platform::os {
namespace {

using ::testing::ElementsAre;
using testsupport::FileCheck;
using testsupport::RecordingFileHook;
using testsupport::RunningInGroup;
using testsupport::WriteScript;

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TempDir> dir = TempDir::Make(DefaultTempDir(), "watchdog_test.");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
  }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }

  // A directory tree at name: files, a subdirectory and a link out of it.
  void MakeTree(const std::string& name) const {
    std::filesystem::create_directories(Path(name + "/sub/deeper"));
    WriteScript(Path(name + "/file"), "");
    WriteScript(Path(name + "/sub/deeper/file"), "");
    // Points back at the test's own directory, so a removal that followed links would delete far
    // more than the tree.
    std::filesystem::create_symlink(dir_->path(), Path(name + "/sub/out"));
  }

  // A process group of its own running "sleep", as a browser that forks would leave it.
  Child StartGroup() const {
    // Leaves two processes in the group, the background sleep and the one that replaces the shell,
    // so killing the leader alone would not empty it.
    WriteScript(Path("group"), "sleep 100 &\nexec sleep 100");
    Result<Child> child = StartProcess(Path("group"), {}, {.own_process_group = true});
    EXPECT_TRUE(child.ok()) << child.error().Text();
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded
    // above and an empty Child is handed back.
    return child.ok() ? std::move(*child) : Child();
  }

  static bool WaitUntilGroupEnds(pid_t group) {
    // 300 polls 10 ms apart give the group about three seconds.
    for (int i = 0; i < 300; ++i) {
      if (RunningInGroup(group).empty()) return true;
      usleep(10'000);
    }
    return false;
  }

  // Empty until SetUp, where a failure to make the directory can be asserted.
  std::optional<TempDir> dir_;
};

TEST_F(WatchdogTest, FinishKillsTheGroupAndRemovesThePlan) {
  MakeTree("profile");
  MakeTree("tmp/org.browser.abc");
  // The target itself is never created: what counts is that its path lies in a directory of tmp,
  // here org.browser.abc.
  std::filesystem::create_symlink(Path("tmp/org.browser.abc/socket"), Path("profile/Socket"));
  std::filesystem::create_symlink(Path("elsewhere/x"), Path("profile/Other"));
  std::filesystem::create_directories(Path("elsewhere"));
  Child group = StartGroup();
  Result<Watchdog> watchdog =
      Watchdog::Start({.remove = {Path("profile")},
                       .linked = {{Path("profile/Socket"), Path("tmp") + "/"},
                                  {Path("profile/Other"), Path("tmp")}}});
  ASSERT_TRUE(watchdog.ok()) << watchdog.error().Text();
  EXPECT_EQ(getpgid(watchdog->pid()), watchdog->pid());
  EXPECT_FALSE(watchdog->Guard(group.process_group()));
  EXPECT_FALSE(watchdog->Finish());
  EXPECT_EQ(watchdog->pid(), -1);
  EXPECT_TRUE(WaitUntilGroupEnds(group.process_group()));
  EXPECT_FALSE(Exists(Path("profile")));
  EXPECT_FALSE(Exists(Path("tmp/org.browser.abc")));
  EXPECT_TRUE(Exists(Path("tmp")));
  EXPECT_TRUE(Exists(Path("elsewhere")));
  EXPECT_TRUE(Exists(dir_->path()));
  EXPECT_FALSE(watchdog->Finish());
  EXPECT_EQ(watchdog->Guard(1).Text(), "watchdog: finished");
}

// The case that it exists for: this process ends without any clean-up. A child process stands
// for it here; the watchdog is its child.
TEST_F(WatchdogTest, CleansUpWhenItsProcessIsKilled) {
  MakeTree("profile");
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  // The child leaves only through _exit or SIGKILL, so no destructor finishes the watchdog early
  // and no further tests run in it.
  if (owner == 0) {
    Child group = StartGroup();
    Result<Watchdog> watchdog = Watchdog::Start({.remove = {Path("profile")}});
    if (!watchdog.ok() || watchdog->Guard(group.process_group())) _exit(2);
    // Renamed into place, so that it is complete once seen.
    WriteScript(Path("group-id.new"), std::to_string(group.process_group()));
    if (rename(Path("group-id.new").c_str(), Path("group-id").c_str()) != 0) _exit(2);
    pause();
    _exit(0);
  }
  for (int i = 0; i < 500 && !Exists(Path("group-id")); ++i) usleep(10'000);
  ASSERT_TRUE(Exists(Path("group-id")));
  Result<std::string> text = ReadFile(Path("group-id"));
  ASSERT_TRUE(text.ok());
  // Skips the script's first line; the group id follows it.
  const pid_t group = std::stoi(text->substr(text->find('\n') + 1));
  // Without this, a group that had already ended would pass the wait below.
  ASSERT_FALSE(RunningInGroup(group).empty());
  ASSERT_EQ(kill(owner, SIGKILL), 0);
  ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
  EXPECT_TRUE(WaitUntilGroupEnds(group));
  // The watchdog was the owner's child, so waitpid cannot be used on it here; the result is polled
  // for instead.
  for (int i = 0; i < 300 && Exists(Path("profile")); ++i) usleep(10'000);
  EXPECT_FALSE(Exists(Path("profile")));
}

TEST_F(WatchdogTest, SurvivesTheTerminationSignalsAndHoldsNoDescriptorOfOurs) {
  MakeTree("profile");
  Result<Watchdog> watchdog = Watchdog::Start({.remove = {Path("profile")}});
  ASSERT_TRUE(watchdog.ok()) << watchdog.error().Text();
  const pid_t pid = watchdog->pid();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(kill(pid, sig), 0);
  usleep(50'000);
  // Zero means that the child exists and has not ended; kill returning 0 shows only that the
  // signal was sent.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "ended by a signal";
  auto open = [pid] {
    const std::string fds = platform::Sprintf("/proc/%d/fd", pid);
    return std::distance(std::filesystem::directory_iterator(fds), {});
  };
  // The forked process starts with copies of this one's descriptors and may still be closing them
  // when Start returns.
  for (int i = 0; i < 100 && open() != 1; ++i) usleep(10'000);
  EXPECT_EQ(open(), 1);  // the pipe
  EXPECT_TRUE(Exists(Path("profile")));
  EXPECT_FALSE(watchdog->Finish());
  EXPECT_FALSE(Exists(Path("profile")));
}

TEST_F(WatchdogTest, FinishWatchdogsFinishesEveryOne) {
  MakeTree("a");
  MakeTree("b");
  Result<Watchdog> a = Watchdog::Start({.remove = {Path("a")}});
  Result<Watchdog> b = Watchdog::Start({.remove = {Path("b")}});
  ASSERT_TRUE(a.ok() && b.ok());
  FinishWatchdogs();
  EXPECT_EQ(a->pid(), -1);
  EXPECT_EQ(b->pid(), -1);
  EXPECT_FALSE(Exists(Path("a")));
  EXPECT_FALSE(Exists(Path("b")));
}

TEST_F(WatchdogTest, ConsultsTheFileHook) {
  {
    RecordingFileHook hook;
    Result<Watchdog> watchdog = Watchdog::Start({.remove = {Path("x")}});
    ASSERT_TRUE(watchdog.ok()) << watchdog.error().Text();
    EXPECT_THAT(hook.checks(),
                ElementsAre(FileCheck{kAccessExec, "/proc/self/exe", kOpStart, {"watchdog"}},
                            FileCheck{kAccessRemove, Path("x"), kOpRemove, {}}));
  }
  // This hook refuses every check, and Start passes the refusal on behind its own prefix.
  RecordingFileHook hook(Error::New("denied"));
  EXPECT_EQ(Watchdog::Start({.remove = {Path("x")}}).error().Text(), "start watchdog: denied");
}

}  // namespace
}  // namespace tavrel::platform::os
