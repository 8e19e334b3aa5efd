/*
 * Checks the coverage report by its effects: tests lay out blocks and counters in memory, run a
 * report on them, then compare the file's whole text and often the counters left behind. Most
 * tests use a Reporter of their own, because whether a report counts as the first is state that
 * lasts from one report to the next. A single test goes through the process-wide registry. The
 * locking tests fork children, since they need reports from separate processes.
 */
#include "buildsupport/coverdata/coverdata.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buildsupport/coverdata/internal/report.h"
#include "platform/os/file.h"
#include "tests/support/recording_hook.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::buildsupport::coverdata {
namespace {

using internal::Files;
using internal::Reporter;
using ::testing::IsEmpty;
namespace os = platform::os;

// The counters and blocks of one instrumented file, as its instrumented code would own them.
class Instrumented {
 public:
  // Counts may be shorter than blocks: the remaining counters stay 0. It must not be longer, as
  // the loop indexes counters_ without a check.
  explicit Instrumented(std::vector<Block> blocks, std::vector<uint32_t> counts = {})
      : blocks_(std::move(blocks)), counters_(blocks_.size()) {
    for (size_t i = 0; i < counts.size(); ++i) counters_[i] = counts[i];
  }

  // The spans point into this object's vectors, so it must outlive every Files map that holds the
  // result.
  FileInfo info() { return {counters_, blocks_}; }
  std::atomic<uint32_t>& counter(size_t i) { return counters_[i]; }

 private:
  // Declared before counters_, whose size is taken from it during construction.
  std::vector<Block> blocks_;
  std::vector<std::atomic<uint32_t>> counters_;
};

class CoverReportTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Set only now because report() needs the directory that the base SetUp makes, hence the
    // optional.
    env_.emplace(kCoverageFileEnv, report());
  }

  std::string report() const { return Path("cover.lcov"); }
  // The marker keeps a missing file apart from an existing empty one, which gives "".
  std::string content() const {
    platform::Result<std::string> text = os::ReadFile(report());
    return text.ok() ? *text : "(no file)";
  }

  std::optional<testsupport::ScopedEnv> env_;
};

TEST_F(CoverReportTest, BlockOfThreeLinesWritesThreeRecordsAndResetsItsCounter) {
  Instrumented a({{.Line0 = 10, .Line1 = 12}}, {3});
  Reporter().defaultReport({{"base/a.cc", a.info()}});
  EXPECT_EQ(content(), "SF:base/a.cc\nDA:10,3\nDA:11,3\nDA:12,3\n");
  EXPECT_EQ(a.counter(0), 0u);
}

TEST_F(CoverReportTest, BlockEndingBeforeItStartsHasNoLines) {
  Instrumented a({{.Line0 = 9, .Line1 = 8}, {.Line0 = 4294967295u, .Line1 = 4294967295u}}, {1, 2});
  Reporter().defaultReport({{"a.cc", a.info()}});
  EXPECT_EQ(content(), "SF:a.cc\nDA:4294967295,2\n");
}

TEST_F(CoverReportTest, FirstReportCarriesEveryBlockLaterOnesOnlyThoseThatRan) {
  Instrumented idle({{.Line0 = 1, .Line1 = 2}, {.Line0 = 5, .Line1 = 5}});
  Instrumented busy({{.Line0 = 7, .Line1 = 7}, {.Line0 = 9, .Line1 = 9}}, {2, 0});
  const Files files = {{"idle.cc", idle.info()}, {"busy.cc", busy.info()}};
  Reporter reporter;
  reporter.defaultReport(files);
  // busy.cc comes first although idle.cc is listed first in the initializer: files are reported in
  // name order.
  EXPECT_EQ(content(), "SF:busy.cc\nDA:7,2\nDA:9,0\nSF:idle.cc\nDA:1,0\nDA:2,0\nDA:5,0\n");
  // Reports append, so the file is removed to let the next check see the later report alone.
  ASSERT_EQ(unlink(report().c_str()), 0);

  reporter.defaultReport(files);  // nothing ran since
  EXPECT_EQ(content(), "(no file)");

  busy.counter(1) += 4;
  reporter.defaultReport(files);
  EXPECT_EQ(content(), "SF:busy.cc\nDA:9,4\n");
}

TEST_F(CoverReportTest, AppendsToTheFileAndCreatesItWithMode0666) {
  Instrumented a({{.Line0 = 1, .Line1 = 1}}, {1});
  // A usual umask such as 022 would turn 0666 into 0644 and hide the mode that the report asks
  // for.
  const mode_t old_umask = umask(0);
  Reporter reporter;
  reporter.defaultReport({{"a.cc", a.info()}});
  umask(old_umask);
  a.counter(0) = 5;
  reporter.defaultReport({{"a.cc", a.info()}});
  EXPECT_EQ(content(), "SF:a.cc\nDA:1,1\nSF:a.cc\nDA:1,5\n");
  struct stat st;
  ASSERT_EQ(stat(report().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(CoverReportTest, NoFileWithoutTheVariableOrWithoutRegisteredFiles) {
  Instrumented a({{.Line0 = 1, .Line1 = 1}}, {7});
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    // Overrides the fixture's value for one pass of the loop; nullopt unsets the variable.
    testsupport::ScopedEnv env(kCoverageFileEnv, value);
    Reporter().defaultReport({{"a.cc", a.info()}});
    EXPECT_EQ(a.counter(0), 7u);  // not reset either
  }
  Reporter().defaultReport({});
  // A file without blocks gets no SF record and does not cause the report file to be created.
  Reporter().defaultReport({{"empty.cc", Instrumented({}).info()}});
  EXPECT_EQ(content(), "(no file)");
}

TEST_F(CoverReportTest, RegisteredFilesReachTheReport) {
  // Static because the registry keeps spans to its arrays after the test returns.
  static Instrumented registered({{.Line0 = 4, .Line1 = 5}}, {1});
  RegisterFile("registered.cc", registered.info());
  CoverReport();
  EXPECT_EQ(content(), "SF:registered.cc\nDA:4,1\nDA:5,1\n");
}

// Runs report in a child process and returns its pid.
template <class Report>
pid_t reportInChild(Report report) {
  const pid_t pid = fork();
  if (pid == 0) {
    report();
    // Skips exit handlers and destructors, which belong to the parent's test run. The child works
    // on copied memory, so counters it resets keep their values in the parent.
    _exit(0);
  }
  return pid;
}

int waitFor(pid_t pid) {
  // Stays -1 if waitpid fails, so callers that expect 0 fail too.
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(CoverReportTest, ReportWaitsForTheFileLock) {
  Instrumented a({{.Line0 = 1, .Line1 = 1}}, {1});
  platform::Result<os::File> held = os::OpenFile(report(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  // A flock lock belongs to the open file description. The child opens the file anew, so it has to
  // wait even though it inherits this descriptor.
  ASSERT_EQ(flock(held->fd(), LOCK_EX), 0);
  const pid_t child = reportInChild([&] { Reporter().defaultReport({{"a.cc", a.info()}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // With WNOHANG, 0 means that the child is still running. A child slow to start also passes here,
  // so the pause cannot cause a false failure.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the report did not wait";
  EXPECT_EQ(content(), "");
  ASSERT_EQ(flock(held->fd(), LOCK_UN), 0);
  EXPECT_EQ(waitFor(child), 0);
  EXPECT_EQ(content(), "SF:a.cc\nDA:1,1\n");
}

// The names of the SF records of text, in order.
std::vector<std::string> sourceFiles(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SF:")) names.push_back(line.substr(3));
  }
  return names;
}

TEST_F(CoverReportTest, TwoProcessesReportingAtOnceNeverInterleave) {
  // Large reports, so that each takes many writes' worth of bytes.
  std::vector<Block> blocks;
  // 200 blocks of 100 lines each: 1-100, 101-200, up to 19901-20000.
  for (uint32_t line = 1; line < 200 * 100; line += 100) blocks.push_back({line, line + 99});
  Instrumented a(blocks, std::vector<uint32_t>(blocks.size(), 1));
  Instrumented b(blocks, std::vector<uint32_t>(blocks.size(), 2));
  Files first, second;
  for (int i = 0; i < 5; ++i) {
    first["first" + std::to_string(i) + ".cc"] = a.info();
    second["second" + std::to_string(i) + ".cc"] = b.info();
  }
  const pid_t one = reportInChild([&] { Reporter().defaultReport(first); });
  const pid_t two = reportInChild([&] { Reporter().defaultReport(second); });
  EXPECT_EQ(waitFor(one), 0);
  EXPECT_EQ(waitFor(two), 0);

  const std::string text = content();
  const std::vector<std::string> names = sourceFiles(text);
  ASSERT_EQ(names.size(), 10u);
  // One report's files, then the other's.
  const std::string firstOwner = names[0].substr(0, names[0].find_first_of("0123456789"));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // Either process may win the lock. If names[0] is "second0.cc", the owner is "second" and the
    // first five names must start with it, the last five must not.
    EXPECT_EQ(names[i].starts_with(firstOwner), i < 5);
  }
  // 10 SF lines plus 20000 DA lines for each of 10 files, 200010 in all.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10 + 10 * 200 * 100);
}

TEST_F(CoverReportTest, LockFailureNamesTheDescriptor) {
  // A default File holds descriptor -1, which makes the lock call fail without any set-up.
  EXPECT_EQ(internal::lockOut(os::File()).Text(), "lock(-1) failed: Bad file descriptor");
}

using CoverReportDeathTest = CoverReportTest;

TEST_F(CoverReportDeathTest, UnopenableFileEndsTheProcessWithStatusOne) {
  // This style runs the test binary again for the child, which repeats the test body up to the
  // death statement, including the environment and hook set here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instrumented a({{.Line0 = 1, .Line1 = 1}}, {1});
  // Not below the test's directory: a death test's child makes a directory of its own.
  const std::string missing = "/nonexistent/coverdata_test/cover.lcov";
  testsupport::ScopedEnv env(kCoverageFileEnv, missing);
  EXPECT_EXIT(
      Reporter().defaultReport({{"a.cc", a.info()}}), ::testing::ExitedWithCode(1),
      "^coverdata.CoverReport: open\\(" + missing + "\\) failed: No such file or directory\n$");
  // Makes the open fail with a text of its own, which shows that the message passes on the error
  // it was given.
  testsupport::RecordingFileHook refusing(platform::Error::New("refused"));
  EXPECT_EXIT(Reporter().defaultReport({{"a.cc", a.info()}}), ::testing::ExitedWithCode(1),
              "^coverdata.CoverReport: open\\(" + missing + "\\) failed: refused\n$");
}

}  // namespace
}  // namespace tavrel::buildsupport::coverdata
