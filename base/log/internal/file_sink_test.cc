/*
 * Runs the file sink on real files in a temporary directory and checks names, headers, links,
 * rotation, flushing and the choice of directory. The fixture supplies the configuration, whose
 * clock, flags and environment point back at its own members, so a test can change them while a
 * sink is running. Tests that keep the standard configuration log through the shared sink, which
 * is built on first use; those that need another size limit, interval or directory list change a
 * copy of the configuration and build their own. A buffered line is not yet in its file, so tests
 * flush or wait for the background thread before they read it.
 */
#include "base/log/internal/file_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/file.h"
#include "tests/support/recording_hook.h"

namespace tavrel::base::log::internal {
namespace {

using namespace std::chrono_literals;
using logsink::kError;
using logsink::kFatal;
using logsink::kInfo;
using logsink::kWarning;
using logsink::Meta;
using logsink::Severity;
using logsink::ZonedTime;
using platform::Error;
using platform::Result;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// 17 March 2024 09:26:53.25 in a zone one hour east of UTC.
const ZonedTime kStart{
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 17} + 8h + 26min + 53s + 250ms, 1h};

// A file sink in a private directory, with its own clock, flags and environment.
class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::os::TempDir> dir =
        platform::os::TempDir::Make(platform::os::DefaultTempDir(), "file_sink_test.");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    logDir = Path("logs");
    // Only the log directory is made here. "fixed", the last candidate in Config, does not exist,
    // so a search that gets that far fails unless a test creates it.
    ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
  }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }

  // The flag pointers and the functions refer to the fixture's members and see later changes,
  // while pid, maxSize and the names are plain copies.
  FileSinkConfig Config() {
    FileSinkConfig c;
    c.pid = 4242;
    c.maxSize = 200 << 20;
    c.program = "encoder";
    c.host = "build7";
    c.user = "alice";
    // Both forms of the build time mean the same moment: 1710615600 is 19:00 UTC on 16 March 2024,
    // which is noon at -0700.
    c.build = {[this] {
                 ++timePSTCalls;
                 return "Mar 16 2024 12:00:00 -0700";
               },
               1710615600,
               "bob@host:/src",
               "gcc",
               "12.2",
               "linux",
               "amd64"};
    c.flags = {&logDir, &logLink, &logbuflevel, &disableLogToDisk};
    c.initialized = [this] { return initialized; };
    c.logToStderr = [this] { return logToStderr; };
    c.now = [this] {
      // This is the fixture's own mu, not the sink's; it pairs with the lock in Advance.
      std::lock_guard lock(mu);
      return now;
    };
    c.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    c.workingDir = [this] { return Result<std::string>(cwd); };
    c.fixedDirs = {Path("fixed")};
    // An hour keeps the periodic flush out of the tests, so bytes reach a file through a request,
    // an explicit flush, a full buffer or a rotation.
    c.flushInterval = 1h;
    return c;
  }

  FileSink& Sink() {
    // The configuration is taken at the first call, so a test that changes a plain setting such as
    // maxSize needs a sink of its own. The sink cannot be copied or moved, hence emplace.
    if (!sink_) sink_.emplace(Config());
    return *sink_;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    // The system clock's tick may be coarser than a nanosecond, and such a conversion has to be
    // explicit.
    now.instant += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  // An Error tests true when it holds a failure, so ASSERT_FALSE(Log(...)) in the tests means that
  // the line was accepted.
  Error Log(Severity sev, const std::string& line) {
    Meta meta;
    meta.Severity = sev;
    logsink::Emitted out = Sink().Emit(meta, line);
    if (!out.err) {
      EXPECT_EQ(out.n, int64_t(line.size()));
    }
    return out.err;
  }

  std::vector<std::string> Names(const std::string& dir) const {
    Result<std::vector<std::string>> names = platform::os::ReadDirNames(dir);
    EXPECT_TRUE(names.ok()) << names.error().Text();
    std::vector<std::string> sorted = names.ok() ? *names : std::vector<std::string>{};
    // A directory lists its names in no fixed order; sorting lets tests compare them with
    // ElementsAre.
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  static std::string Read(const std::string& path) {
    Result<std::string> content = platform::os::ReadFile(path);
    EXPECT_TRUE(content.ok()) << content.error().Text();
    return content.ok() ? *content : "";
  }

  // The last element of path.
  static std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  static std::string LinkTarget(const std::string& path) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the string is built from the returned length.
    return n < 0 ? "" : std::string(target, n);
  }

  // Waits up to 10 s for path to contain text.
  static bool EventuallyContains(const std::string& path, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      // The file must exist already, since Read records a test failure when it cannot open it.
      if (Read(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The sink holds pointers to these variables. They are declared before sink_ and so are
  // destroyed after it.
  std::string logDir, logLink;
  int64_t logbuflevel = 0;
  bool disableLogToDisk = false;
  bool initialized = true, logToStderr = false;
  std::mutex mu;
  ZonedTime now = kStart;  // guarded by mu
  std::map<std::string, std::string> env;
  std::string cwd;
  std::atomic<int> timePSTCalls{0};

 private:
  std::optional<platform::os::TempDir> dir_;
  std::optional<FileSink> sink_;  // destroyed before dir_
};

// The INFO file's name at kStart: the local time 09:26:53.25 becomes 092653, with the fraction
// dropped.
const std::string kInfoName = "encoder.build7.alice.log.INFO.20240317-092653.4242";

TEST_F(FileSinkTest, NamesFollowProgramHostUserTagTimeAndPid) {
  LogName name = logName(Config(), "INFO", kStart);
  EXPECT_EQ(name.file, kInfoName);
  EXPECT_EQ(name.link, "encoder.INFO");
}

TEST_F(FileSinkTest, HeaderSaysWhenWhereAndWhatBuiltTheFile) {
  EXPECT_EQ(logHeader(Config(), kStart, ""),
            "Log file created at: 2024/03/17 09:26:53\n"
            "Running on machine: build7\n"
            "Binary: Built on Mar 16 2024 12:00:00 -0700 (1710615600)\n"
            "Binary: Built at bob@host:/src\n"
            "Binary: Built with gcc 12.2 for linux/amd64\n"
            "Previous log: <none>\n"
            "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n");
  EXPECT_THAT(logHeader(Config(), kStart, "/d/old"), HasSubstr("\nPrevious log: /d/old\n"));
}

// Building a sink and flushing it make no file, so the count stays 0. The first line creates a
// file with its header, and the second goes into that same file without a new header.
TEST_F(FileSinkTest, TheBuildTimeIsAskedForOnlyAsAHeaderIsWritten) {
  Sink();
  ASSERT_FALSE(Sink().Flush());
  EXPECT_EQ(timePSTCalls, 0);
  ASSERT_FALSE(Log(kInfo, "x\n"));
  EXPECT_EQ(timePSTCalls, 1);
  ASSERT_FALSE(Log(kInfo, "y\n"));
  EXPECT_EQ(timePSTCalls, 1);
}

TEST_F(FileSinkTest, ErrorLineGoesIntoErrorWarningAndInfoFilesOfOneTimeStamp) {
  ASSERT_FALSE(Log(kError, "E line\n"));
  ASSERT_FALSE(Sink().Flush());
  // The header is worked out again from the same configuration and time, so the comparison covers
  // the whole file.
  const std::string header = logHeader(Config(), kStart, "");
  for (std::string tag : {"INFO", "WARNING", "ERROR"}) {
    SCOPED_TRACE(tag);
    const std::string name = "encoder.build7.alice.log." + tag + ".20240317-092653.4242";
    EXPECT_EQ(Read(logDir + "/" + name), header + "E line\n");
    EXPECT_EQ(LinkTarget(logDir + "/encoder." + tag), name);
  }
  // Three files and three links; an error line makes nothing for FATAL.
  EXPECT_EQ(Names(logDir).size(), 6u);
}

TEST_F(FileSinkTest, FatalLineMakesFourFilesThatDifferOnlyInTag) {
  ASSERT_FALSE(Log(kInfo, "I\n"));
  // INFO has its file from the line before, so this call adds the other three. The clock has not
  // moved, so all four carry one time stamp.
  ASSERT_FALSE(Log(kFatal, "F\n"));
  ASSERT_FALSE(Sink().Flush());
  const std::string header = logHeader(Config(), kStart, "");
  const struct {
    std::string tag, content;
  } files[] = {{"INFO", "I\nF\n"}, {"WARNING", "F\n"}, {"ERROR", "F\n"}, {"FATAL", "F\n"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.tag);
    EXPECT_EQ(Read(logDir + "/encoder.build7.alice.log." + f.tag + ".20240317-092653.4242"),
              header + f.content);
  }
}

TEST_F(FileSinkTest, LogLinkDirectoryGetsLinksToTheFullPath) {
  logLink = Path("links");
  ASSERT_EQ(mkdir(logLink.c_str(), 0700), 0);
  ASSERT_FALSE(Log(kWarning, "W\n"));
  EXPECT_THAT(Names(logLink), ElementsAre("encoder.INFO", "encoder.WARNING"));
  // The link in the separate directory holds the full path, while the one beside the file holds
  // just the name.
  EXPECT_EQ(LinkTarget(logLink + "/encoder.INFO"), logDir + "/" + kInfoName);
  EXPECT_EQ(LinkTarget(logDir + "/encoder.INFO"), kInfoName);
}

TEST_F(FileSinkTest, AtMaxSizeZeroEveryNewSecondStartsAFileAndNoSecondHasTwo) {
  const std::string first = logDir + "/" + kInfoName;
  FileSinkConfig config = Config();
  // With a limit of 0 each write finds the limit reached, so the rule of one file per second alone
  // decides when a file is replaced.
  config.maxSize = 0;
  FileSink sink(config);
  auto log = [&](const std::string& line) {
    Meta meta;
    EXPECT_FALSE(sink.Emit(meta, line).err);
  };
  log("a\n");
  Advance(700ms);  // 09:26:53.95, the same second
  log("b\n");
  EXPECT_THAT(Names(logDir), ElementsAre("encoder.INFO", kInfoName));
  // This is 0.8 s after the file was made, so the rotation comes from the change of the second
  // field from 53 to 54 and not from the elapsed time.
  Advance(100ms);  // 09:26:54.05, a new second
  log("c\n");
  const std::string second = logDir + "/encoder.build7.alice.log.INFO.20240317-092654.4242";
  ASSERT_FALSE(sink.Flush());
  EXPECT_EQ(Read(first), logHeader(config, kStart, "") + "a\nb\nNext log: " + second +
                             "\nCONTINUED IN NEXT FILE\n");
  EXPECT_THAT(Read(second), StartsWith("Log file created at: 2024/03/17 09:26:54\n"));
  EXPECT_THAT(Read(second), HasSubstr("\nPrevious log: " + first + "\n"));
  EXPECT_THAT(Read(second), EndsWith("msg\nc\n"));
  EXPECT_EQ(LinkTarget(logDir + "/encoder.INFO"),
            "encoder.build7.alice.log.INFO.20240317-092654.4242");
  // The time is now 09:27:54.05. The second field is 54 again, so here the elapsed 60 s must
  // trigger the rotation.
  Advance(60s);  // the same second of a later minute
  log("d\n");
  // Three files and one link, which was replaced each time.
  EXPECT_EQ(Names(logDir).size(), 4u);
}

TEST_F(FileSinkTest, HeaderCountsTowardTheSizeLimit) {
  FileSinkConfig config = Config();
  const uint64_t header = logHeader(config, kStart, "").size();
  // The limit is set from the real header size, so the test fails if the header is left out of the
  // count: 3 or 4 bytes alone would be far below it.
  config.maxSize = header + 4;
  FileSink sink(config);
  Meta meta;
  ASSERT_FALSE(sink.Emit(meta, "abc").err);  // header + 3 stays below the limit
  // Moving past the file's first second leaves the size as the one thing that can hold back a
  // rotation.
  Advance(2s);
  ASSERT_FALSE(sink.Emit(meta, "d").err);  // header + 4 reaches it
  // Two files and the link.
  EXPECT_EQ(Names(logDir).size(), 3u);
}

TEST_F(FileSinkTest, FailedRotationEndsTheOldFileAndTheNextWriteMakesANewOne) {
  FileSinkConfig config = Config();
  config.maxSize = 0;
  FileSink sink(config);
  Meta meta;
  ASSERT_FALSE(sink.Emit(meta, "a\n").err);
  Advance(1s);
  {
    // While deny lives, opening a file fails, yet the trailer still reaches the old file, as the
    // check after the block shows. The error names "fixed" because it is the last candidate tried.
    testsupport::RecordingFileHook deny(Error::New("denied"));
    logsink::Emitted out = sink.Emit(meta, "lost\n");
    EXPECT_EQ(out.n, 5);  // a failed write still reports the line, unlike a failed creation
    EXPECT_EQ(out.err.Text(), "log: cannot create log: open " + Path("fixed") +
                                  "/encoder.build7.alice.log.INFO.20240317-092654.4242: denied");
  }
  // The trailer's name is empty because no successor exists.
  EXPECT_THAT(Read(logDir + "/" + kInfoName), EndsWith("a\nNext log: \nCONTINUED IN NEXT FILE\n"));
  ASSERT_FALSE(sink.Emit(meta, "b\n").err);  // the same second: no file, so one is made
  ASSERT_FALSE(sink.Flush());
  const std::string next = logDir + "/encoder.build7.alice.log.INFO.20240317-092654.4242";
  // The failed attempt did not change the remembered path, so the new header points back to the
  // last file that was really made.
  EXPECT_THAT(Read(next), HasSubstr("\nPrevious log: " + logDir + "/" + kInfoName + "\n"));
  EXPECT_THAT(Read(next), EndsWith("msg\nb\n"));
}

TEST_F(FileSinkTest, InfoLinesWaitInTheBufferAndHigherOnesRequestAFlush) {
  ASSERT_FALSE(Log(kInfo, "info\n"));
  // logbuflevel is 0, so a warning asks for a flush and an info line does not. The request covers
  // warning and above, which leaves the INFO file's copy of this line in its buffer.
  ASSERT_FALSE(Log(kWarning, "warning\n"));
  const std::string warning = logDir + "/encoder.build7.alice.log.WARNING.20240317-092653.4242";
  EXPECT_TRUE(EventuallyContains(warning, "warning\n"));
  EXPECT_THAT(Read(logDir + "/" + kInfoName), Not(HasSubstr("info")));  // not asked for
  ASSERT_FALSE(Sink().Flush());
  EXPECT_THAT(Read(logDir + "/" + kInfoName), EndsWith("info\nwarning\n"));
}

TEST_F(FileSinkTest, LogbuflevelMinusOneFlushesEveryLine) {
  // A flush is requested for severities above the level, and info is 0, so -1 is enough to include
  // it.
  logbuflevel = -1;
  ASSERT_FALSE(Log(kInfo, "info\n"));
  EXPECT_TRUE(EventuallyContains(logDir + "/" + kInfoName, "info\n"));
}

TEST_F(FileSinkTest, FlushThreadFlushesEveryPeriod) {
  FileSinkConfig config = Config();
  // An info line at logbuflevel 0 makes no request, so the timer must be what brings it into the
  // file.
  config.flushInterval = 20ms;
  FileSink sink(config);
  Meta meta;
  ASSERT_FALSE(sink.Emit(meta, "info\n").err);
  EXPECT_TRUE(EventuallyContains(logDir + "/" + kInfoName, "info\n"));
}

// Each case sets one condition that disables the sink. One sink serves them all, because Enabled
// reads the flags and settings on each call.
TEST_F(FileSinkTest, DisabledSinkTakesNothingAndFlushesNothing) {
  const struct {
    std::string name;
    bool initialized, disable, toStderr;
  } cases[] = {{"not initialised", false, false, false},
               {"disable_log_to_disk", true, true, false},
               {"logtostderr", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    initialized = c.initialized;
    disableLogToDisk = c.disable;
    logToStderr = c.toStderr;
    EXPECT_FALSE(Sink().Enabled(Meta{}));
    EXPECT_FALSE(Sink().Flush());
  }
  initialized = true;
  disableLogToDisk = logToStderr = false;
  EXPECT_TRUE(Sink().Enabled(Meta{}));
  // Neither the checks nor the flushes made a file, since files come with the first message.
  EXPECT_THAT(Names(logDir), ElementsAre());
}

TEST_F(FileSinkTest, CreateBeforeInitFails) {
  // Create makes this check itself, so a caller that did not ask Enabled first is refused too.
  initialized = false;
  EXPECT_EQ(Sink().Create("INFO", kStart, logDir).error().Text(),
            "log: Create called before tavrel.Init");
}

TEST_F(FileSinkTest, RelativeTestTmpdirIsTakenAgainstTheWorkingDirectoryOfTheFirstFile) {
  // An empty log_dir is skipped, which makes TEST_TMPDIR the first candidate.
  logDir.clear();
  env = {{"TEST_TMPDIR", "rel"}};
  ASSERT_EQ(mkdir(Path("rel").c_str(), 0700), 0);
  cwd = Path("");
  // Path("") ends in a slash; without it cwd has the usual form of a working directory.
  cwd.pop_back();
  ASSERT_FALSE(Log(kInfo, "x\n"));
  cwd = "/nowhere";  // computed once: later changes have no effect
  env.clear();
  // The WARNING file does not exist yet, so this line searches the candidates again and must find
  // the list made for the first file.
  ASSERT_FALSE(Log(kWarning, "y\n"));
  EXPECT_THAT(Names(Path("rel")),
              UnorderedElementsAre("encoder.INFO", kInfoName, "encoder.WARNING",
                                   "encoder.build7.alice.log.WARNING.20240317-092653.4242"));
}

TEST_F(FileSinkTest, ARelativeDirectoryIsCleanedAsItIsMadeAbsolute) {
  logDir.clear();
  logLink = Path("links");
  ASSERT_EQ(mkdir(logLink.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Path("rel").c_str(), 0700), 0);
  cwd = Path("");
  cwd.pop_back();
  FileSinkConfig config = Config();
  config.maxSize = 0;  // a new file in every new second
  // All three spell the same directory: the first steps out of rel and back, the second has a
  // doubled slash and a dot, and the third leaves the working directory and re-enters it by name.
  const std::string dirs[] = {"./rel/../rel/", "rel//.", "../" + Base(cwd) + "/./rel"};
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    config.getenv = [&dir](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "TEST_TMPDIR") return dir;
      return std::nullopt;
    };
    // The candidate list is computed once per sink, so each spelling needs a new one.
    FileSink sink(config);
    Meta meta;
    ASSERT_FALSE(sink.Emit(meta, "a\n").err);
    // The link beside the file holds a bare name, so the directory is put in front. Comparing with
    // the trailer and header below then shows that the path there was cleaned.
    const std::string first = Path("rel") + "/" + LinkTarget(Path("rel/encoder.INFO"));
    Advance(1s);
    ASSERT_FALSE(sink.Emit(meta, "b\n").err);
    const std::string second = Path("rel") + "/" + LinkTarget(Path("rel/encoder.INFO"));
    ASSERT_FALSE(sink.Flush());
    EXPECT_THAT(Read(first), HasSubstr("\nNext log: " + second + "\n"));
    EXPECT_THAT(Read(second), HasSubstr("\nPrevious log: " + first + "\n"));
    EXPECT_EQ(LinkTarget(logLink + "/encoder.INFO"), second);
    // Each round writes into the same directory. Without this step the next sink's first file
    // would have the name of this round's second one, and its creation would fail.
    Advance(1s);
  }
}

TEST_F(FileSinkTest, CandidatesAreTriedInOrderAndTheLastErrorIsReported) {
  logDir = Path("missing");
  // TEST_TMPDIR is unset and TMP is empty, so both are skipped. The search goes through "missing",
  // "also-missing" and then "fixed", whose error is the one reported.
  env = {{"TMPDIR", Path("also-missing")}, {"TMP", ""}};
  Result<platform::os::File> file = Sink().Create("INFO", kStart, "");
  EXPECT_EQ(file.error().Text(), "log: cannot create log: open " + Path("fixed") + "/" + kInfoName +
                                     ": No such file or directory");
  // The list of candidates is fixed by now, but each Create tries to open a file in them afresh,
  // so a directory made later is found.
  ASSERT_EQ(mkdir(Path("also-missing").c_str(), 0700), 0);
  file = Sink().Create("INFO", kStart, "");
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ(file->path(), Path("also-missing") + "/" + kInfoName);
  // Tag and time are unchanged, so the name is taken. With an explicit directory there is no move
  // to another candidate, and the error comes straight back.
  EXPECT_EQ(Sink().Create("INFO", kStart, Path("also-missing")).error().Text(),
            "log: cannot create log: open " + file->path() + ": File exists");
  EXPECT_EQ(Sink().Create("INFO", kStart, Path("missing")).error().Text(),
            "log: cannot create log: open " + Path("missing") + "/" + kInfoName +
                ": No such file or directory");
}

TEST_F(FileSinkTest, NoCandidateDirectory) {
  logDir.clear();
  FileSinkConfig config = Config();
  // log_dir and the environment are empty too, so the list has no entries and the error differs
  // from that of a failed open.
  config.fixedDirs.clear();
  FileSink sink(config);
  EXPECT_EQ(sink.Create("INFO", kStart, "").error().Text(), "log: no log dirs");
}

TEST_F(FileSinkTest, FilesAreMadeWithMode0666BeforeTheUmask) {
  // The mask takes the write bit from group and others: 0666 without 022 is 0644. It applies to
  // the whole process, so the old one is put back after the file is made.
  const mode_t old = umask(022);
  ASSERT_FALSE(Log(kInfo, "x\n"));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((logDir + "/" + kInfoName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace tavrel::base::log::internal
