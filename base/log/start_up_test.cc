#include "base/log/start_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/logdebug/logdebug.h"
#include "base/tavrel/internal/registry.h"
#include "base/tavrel/tavrel.h"
#include "platform/os/file.h"
#include "tests/support/scoped_env.h"

namespace tavrel::base::log {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Each test starts a fresh copy of the test program, so that the start-up runs from scratch.
class StartUpDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const char kPrefix[] = "ERROR: logging before tavrel\\.Init: ";
const char kHeader[] = "[0-9 :.]+ +[0-9]+ ";

void sayFlushed() { std::fputs("flushed\n", stderr); }

TEST_F(StartUpDeathTest, LinesGoToStandardErrorBehindThePrefixAndExitFlushesOnce) {
  EXPECT_EXIT(
      {
        StartUp();
        tavrel::OnFlush(sayFlushed);
        Infof("hello %d", 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      std::string("^") + kPrefix + "I" + kHeader +
          "start_up_test.cc:[0-9]+\\] hello 1\nflushed\n$");
}

TEST_F(StartUpDeathTest, ExitfEndsWithStatusOneAfterTheExitFlush) {
  EXPECT_EXIT(
      {
        StartUp();
        tavrel::OnFlush(sayFlushed);
        Exitf("bye");
      },
      ::testing::ExitedWithCode(1),
      std::string("^") + kPrefix + "F" + kHeader + "start_up_test.cc:[0-9]+\\] bye\nflushed\n$");
}

TEST_F(StartUpDeathTest, FatalfFlushesAndDiesOfSigabrt) {
  EXPECT_EXIT(
      {
        StartUp();
        tavrel::OnFlush(sayFlushed);
        Fatalf("boom");
      },
      ::testing::KilledBySignal(SIGABRT),
      std::string("^") + kPrefix + "F" + kHeader +
          "start_up_test.cc:[0-9]+\\] boom\n\nthread [0-9]+ \\[running\\]:\n(.|\n)*\n\nflushed\n$");
}

TEST_F(StartUpDeathTest, DebugFatalHookIsFatalfAtTheCallOfFailf) {
  EXPECT_EXIT(
      {
        StartUp();
        logdebug::Failf("broken %d", 3);
      },
      ::testing::KilledBySignal(SIGABRT),
      std::string("^") + kPrefix + "F" + kHeader + "start_up_test.cc:[0-9]+\\] broken 3\n\n");
}

std::atomic<bool> hanging{false};

void hang() {
  hanging = true;
  for (;;) pause();
}

TEST_F(StartUpDeathTest, HangingFlusherDelaysTheExitByTheTimeLimitAndIsNamed) {
  EXPECT_EXIT(
      {
        StartUp();
        tavrel::OnFlush(hang);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^tavrel.FlushWithTimeout: timed out");
}

TEST_F(StartUpDeathTest, ExitDuringTheFatalFlushWaitsForIt) {
  EXPECT_EXIT(
      {
        StartUp();
        tavrel::OnFlush(hang);
        std::thread([] {
          while (!hanging) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::exit(0);
        }).detach();
        Fatalf("boom");
      },
      ::testing::KilledBySignal(SIGABRT),
      "\\] boom\n(.|\n)*Waiting 15s on a previous flush to finish, caller:\nthread [0-9]+ "
      "\\[running\\]:\n(.|\n)*tavrel.FlushWithTimeout: timed out");
}

TEST_F(StartUpDeathTest, BadEnvironmentEndsStartUp) {
  const struct {
    std::string name, value;
    int status;
    std::string want;
  } cases[] = {
      {"TAVREL_MAX_LOG_MB", "12MB", 2,
       "^panic: log: error parsing TAVREL_MAX_LOG_MB=\"12MB\": parsing \"12MB\": invalid syntax\n"},
      {"TAVREL_MAX_LOG_MB", "-1", 2, "^panic: log: error parsing TAVREL_MAX_LOG_MB=\"-1\""},
      {"TAVREL_MAX_LOG_MB", "1e3", 2, "^panic: log: error parsing TAVREL_MAX_LOG_MB=\"1e3\""},
      {"TAVREL_LOGTOSTDERR", "maybe", 2, "^panic: log: error parsing TAVREL_LOGTOSTDERR=\"maybe\""},
      {"TAVREL_ALSOLOGTOSTDERR", "2", 2, "^panic: log: error parsing TAVREL_ALSOLOGTOSTDERR=\"2\""},
      {"TAVREL_STDERRTHRESHOLD", "bogus", 1,
       std::string("^") + kPrefix + "F" + kHeader +
           "[a-z_]+\\.cc:[0-9]+\\] Invalid TAVREL_STDERRTHRESHOLD value \"bogus\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    EXPECT_EXIT(
        {
          setenv(c.name.c_str(), c.value.c_str(), 1);
          StartUp();
          std::exit(0);
        },
        ::testing::ExitedWithCode(c.status), c.want);
  }
}

TEST_F(StartUpDeathTest, AcceptedSizesAndAnEmptyThreshold) {
  const char* values[] = {"0x10", "1_000", "0"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    EXPECT_EXIT(
        {
          setenv("TAVREL_MAX_LOG_MB", value, 1);
          setenv("TAVREL_STDERRTHRESHOLD", "", 1);
          StartUp();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

TEST_F(StartUpDeathTest, InitialisedProcessWritesFilesAndOnlyErrorsToStandardError) {
  // The copy of the program that runs the statement finds the parent's directory in the
  // environment.
  constexpr const char* kDirVariable = "START_UP_TEST_LOG_DIR";
  std::optional<platform::os::TempDir> dir;
  std::optional<testsupport::ScopedEnv> inherit;
  if (std::getenv(kDirVariable) == nullptr) {
    platform::Result<platform::os::TempDir> made =
        platform::os::TempDir::Make(platform::os::DefaultTempDir(), "start_up_test.");
    ASSERT_TRUE(made.ok()) << made.error().Text();
    dir.emplace(std::move(*made));
    inherit.emplace(kDirVariable, dir->path());
  }
  const std::string path = std::getenv(kDirVariable);
  EXPECT_EXIT(
      {
        setenv("TEST_TMPDIR", path.c_str(), 1);
        unsetenv("TAVREL_LOG_DIR");
        StartUp();
        tavrel::internal::SetInitStateForTest(1);
        Infof("info");
        WarningDepthf(0, "warning");
        Errorf("error");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      std::string("^E") + kHeader + "start_up_test.cc:[0-9]+\\] error\n$");
  platform::Result<std::vector<std::string>> names = platform::os::ReadDirNames(path);
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_EQ(names->size(), 6u);  // three files and three links
  const std::string program = "base_log_test";
  EXPECT_THAT(*names, Contains(program + ".ERROR"));
  platform::Result<std::string> info = platform::os::ReadFile(path + "/" + program + ".INFO");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_THAT(*info, HasSubstr("\nPrevious log: <none>\n"));
  EXPECT_THAT(*info, HasSubstr("] info\n"));
  EXPECT_THAT(*info, HasSubstr("] warning\n"));
  EXPECT_THAT(*info, HasSubstr("] error\n"));
}

}  // namespace
}  // namespace tavrel::base::log
