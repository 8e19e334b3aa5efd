/*
 * Checks what the start-up leaves behind: where lines go, how the process ends, which flags exist
 * and how the environment changes them. Each death-test statement runs in a fresh copy of the
 * program, prepares the environment first where it matters, because the start-up reads it, then
 * calls StartUp and ends the process. The parent sees only the exit status and standard error, so
 * checks made inside the copy report through these two: differences are printed, and an empty
 * output with status 0 means success. Tests of log files also share a directory with the copy
 * through an environment variable.
 */
#include "base/log/start_up.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/flag/internal/values.h"
#include "base/log/internal/file_settings.h"
#include "base/log/internal/settings.h"
#include "base/log/log.h"
#include "base/logdebug/logdebug.h"
#include "base/tavrel/internal/registry.h"
#include "base/tavrel/tavrel.h"
#include "platform/guarded.h"
#include "platform/os/file.h"
#include "tests/support/scoped_env.h"

// Whether the process has listed a directory of the time-zone database. The test program's own
// opendir stands in for the C library's, which it calls, so that it sees the listings of every
// library (the time-zone library lists the database as it loads it).
std::atomic<bool> zoneDatabaseListed{false};

// C linkage gives this the plain symbol name that other libraries' calls resolve to. RTLD_NEXT
// finds the next definition in the search order, so the lookup does not return this function
// itself.
extern "C" DIR* opendir(const char* name) {
  static auto* const next = reinterpret_cast<DIR* (*)(const char*)>(dlsym(RTLD_NEXT, "opendir"));
  // Recorded before the call is passed on, so an attempt counts even if the directory cannot be
  // opened.
  if (std::string_view(name).starts_with("/usr/share/zoneinfo")) zoneDatabaseListed = true;
  return next(name);
}

namespace tavrel::base::log {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Each test starts a fresh copy of the test program, so that the start-up runs from scratch.
class StartUpDeathTest : public ::testing::Test {
 protected:
  // In this style the copy runs the test body again from its beginning up to the chosen
  // EXPECT_EXIT. Code ahead of the macro therefore runs in both processes, and in a loop the copy
  // passes over the earlier cases without running their statements.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Pieces of regular expressions. The severity letter goes between them, so a full line is matched
// by kPrefix, "I" or "F", then kHeader and the file name.
const char kPrefix[] = "ERROR: logging before tavrel\\.Init: ";
const char kHeader[] = "[0-9 :.]+ +[0-9]+ ";

// Writes directly to standard error instead of logging, so the word marks the moment of the flush
// and carries no prefix or header.
void sayFlushed() { std::fputs("flushed\n", stderr); }

// The pattern is anchored at both ends, so a second flush, or a flush ahead of the log line, would
// fail the test.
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

// The marker comes after the blank lines that close the stack: the message is written in full
// before the flush, and the signal follows both.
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

// The pattern wants this file's name. The hook passes depth 2 to fatalf to step over FailfList and
// Failf; another depth would report a different place.
TEST_F(StartUpDeathTest, DebugFatalHookIsFatalfAtTheCallOfFailf) {
  EXPECT_EXIT(
      {
        StartUp();
        logdebug::Failf("broken %d", 3);
      },
      ::testing::KilledBySignal(SIGABRT),
      std::string("^") + kPrefix + "F" + kHeader + "start_up_test.cc:[0-9]+\\] broken 3\n\n");
}

// Set once the flusher has been entered, which lets another thread wait until a flush is certainly
// under way.
std::atomic<bool> hanging{false};

void hang() {
  hanging = true;
  // pause returns after a signal handler has run, so the loop is needed to keep the flusher
  // hanging.
  for (;;) pause();
}

// The flusher does not return, so the test takes as long as the flush limit. The status given to
// exit must survive the timeout.
TEST_F(StartUpDeathTest, HangingFlusherDelaysTheExitByTheTimeLimitAndIsNamed) {
  EXPECT_EXIT(
      {
        StartUp();
        tavrel::OnFlush(hang);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^tavrel.FlushWithTimeout: timed out");
}

// Two ends of the process compete: Fatalf hangs in its flush while a second thread calls exit. The
// exit must report that it waits, with its caller's stack, and the process must still die of
// SIGABRT.
TEST_F(StartUpDeathTest, ExitDuringTheFatalFlushWaitsForIt) {
  EXPECT_EXIT(
      {
        StartUp();
        tavrel::OnFlush(hang);
        std::thread([] {
          while (!hanging) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Reached only after hang has started. If this exit did not wait for the flush, the
          // process would end with status 0 and the test would fail.
          std::exit(0);
        }).detach();
        Fatalf("boom");
      },
      ::testing::KilledBySignal(SIGABRT),
      "\\] boom\n(.|\n)*Waiting 15s on a previous flush to finish, caller:\nthread [0-9]+ "
      "\\[running\\]:\n(.|\n)*tavrel.FlushWithTimeout: timed out");
}

// The status tells the two ways of failing apart. A bad size or switch ends with a panic text and
// status 2; a bad threshold goes through Exitf, so it gives a prefixed FATAL line and status 1.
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
    // The variable is set in the copy only, so one case does not leak into the next. A value
    // wrongly accepted would reach exit(0) and miss the expected status.
    EXPECT_EXIT(
        {
          setenv(c.name.c_str(), c.value.c_str(), 1);
          StartUp();
          std::exit(0);
        },
        ::testing::ExitedWithCode(c.status), c.want);
  }
}

// Sizes may have a base prefix or a digit separator, and zero is allowed. The pattern demands that
// nothing at all is written.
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

// One flag as the start-up declares it.
struct DeclaredFlag {
  // The function is the full name with its package, as in "tavrel3/base/log.declareVersion";
  // defValue is the default in its text form, so a Boolean's is "false".
  std::string name, importPath, function;
  bool important;
  std::string defValue, usage;
};

// Whether CommandLine holds exactly the flags of want, each as given; the differences go to
// standard error. For a child process that has run the start-up.
bool declaredAsListed(const std::vector<DeclaredFlag>& want) {
  const std::map<std::string, flag::Flag>& formal = flag::CommandLine().formal.value();
  // The loop below finds only listed flags that are missing or different. An extra declared flag
  // shows in the counts alone, so both checks are needed, and the names in want must be distinct.
  bool same = formal.size() == want.size();
  if (!same) std::fprintf(stderr, "%zu flags declared, %zu listed\n", formal.size(), want.size());
  for (const DeclaredFlag& w : want) {
    const auto found = formal.find(w.name);
    if (found == formal.end()) {
      std::fprintf(stderr, "%s: not declared\n", w.name.c_str());
      same = false;
      // Goes on to the next flag instead of returning, so that one run prints every difference.
      continue;
    }
    const flag::Flag& f = found->second;
    // The values are given in the order of DeclaredFlag's fields. Several neighbours are strings,
    // so a swapped pair would still compile.
    const DeclaredFlag got{f.Name,
                           f.ImportPath.get(),
                           f.Metadata.registeringFunction.get(),
                           f.Important.get(),
                           f.DefValue,
                           f.Usage};
    if (got.importPath != w.importPath || got.function != w.function ||
        got.important != w.important || got.defValue != w.defValue || got.usage != w.usage) {
      std::fprintf(stderr, "%s: declared by %s (%s), important %d, default \"%s\", usage \"%s\"\n",
                   w.name.c_str(), got.function.c_str(), got.importPath.c_str(), got.important,
                   got.defValue.c_str(), got.usage.c_str());
      same = false;
    }
  }
  return same;
}

constexpr char kLogPackage[] = "tavrel3/base/log";

// The flags of the start-up, with the defaults that an environment without the logging
// library's variables gives.
std::vector<DeclaredFlag> startUpFlags() {
  // The registry records the declaring function's name, so renaming one of the declare functions
  // in start_up.cc, or moving a flag between them, requires a change here too.
  const std::string log = kLogPackage;
  // Flags of other packages are listed as well, because declaredAsListed compares the count of all
  // flags in the process. A new flag anywhere in the start-up needs an entry.
  return {
      {"undefok", "tavrel3/base/flag", "tavrel3/base/flag.init", false, "",
       "comma-separated list of flag names that it is OK to specify on the command line even if "
       "the program does not define a flag with that name.  IMPORTANT: flags in this list that "
       "have arguments MUST use the flag=value format"},
      {"syslog_on_start", "tavrel3/base/toollog", "tavrel3/base/toollog.init", false, "true",
       "syslog() on program start-up.  We collect these logs to identify used (vs obsolete) "
       "binaries"},
      {"log_dir", log, log + ".declareFileFlags", false, "",
       "If non-empty, write log files in this directory"},
      {"log_link", log, log + ".declareFileFlags", false, "",
       "If non-empty, add symbolic links in this directory to the log files"},
      {"logbuflevel", log, log + ".declareFileFlags", false, "0",
       "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer "
       "INFO only; ...). Has limited applicability on non-prod platforms."},
      {"version", log, log + ".declareVersion", false, "false",
       "print version and build info and exit"},
      {"disable_log_to_disk", log, log + ".declareDisableLogToDisk", false, "false",
       "Disable logging to local disk (not including binary logging)"},
      {"v", log, log + ".declareVerbosityFlags", false, "0", "log level for V logs"},
      {"vmodule", log, log + ".declareVerbosityFlags", false, "",
       "comma-separated list of pattern=N settings for file-filtered logging"},
      {"log_backtrace_at", log, log + ".declareVerbosityFlags", false, "",
       "when logging hits line file:N, emit a stack trace"},
      {"logtostderr", log, log + ".declareVerbosityFlags", false, "false",
       "log to standard error instead of files"},
      {"alsologtostderr", log, log + ".declareVerbosityFlags", false, "false",
       "log to standard error as well as files"},
      {"stderrthreshold", log, log + ".declareVerbosityFlags", false, "2",
       "logs at or above this threshold go to stderr"},
      {"silent_init", log, log + ".declareSilentInit", false, "false",
       "No log message on initialization"},
  };
}

// Called in the copy before StartUp, so that settings of the machine running the tests do not
// change the defaults. The size has no flag, but a bad value would end the start-up.
void unsetLoggingEnvironment() {
  for (const char* name : {"TAVREL_LOG_DIR", "TAVREL_STDERRTHRESHOLD", "TAVREL_LOGTOSTDERR",
                           "TAVREL_ALSOLOGTOSTDERR", "TAVREL_MAX_LOG_MB"}) {
    unsetenv(name);
  }
}

TEST_F(StartUpDeathTest, DeclaresEveryFlagFromTheFunctionOfItsOwnPackage) {
  EXPECT_EXIT(
      {
        unsetLoggingEnvironment();
        StartUp();
        std::exit(declaredAsListed(startUpFlags()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(StartUpDeathTest, DefaultsComeFromTheEnvironmentWhereItGivesThem) {
  // The first case shows the conversion to text: "warning" becomes "1", and both "True" and "1"
  // become "true". The second sets the variables and still expects the defaults of an environment
  // without them, hence its empty map.
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::map<std::string, std::string> defaults;  // of the flags that differ from startUpFlags
  } cases[] = {
      {{{"TAVREL_LOG_DIR", "/var/log/x"},
        {"TAVREL_STDERRTHRESHOLD", "warning"},
        {"TAVREL_LOGTOSTDERR", "True"},
        {"TAVREL_ALSOLOGTOSTDERR", "1"}},
       {{"log_dir", "/var/log/x"},
        {"stderrthreshold", "1"},
        {"logtostderr", "true"},
        {"alsologtostderr", "true"}}},
      {{{"TAVREL_LOG_DIR", ""},
        {"TAVREL_STDERRTHRESHOLD", ""},
        {"TAVREL_LOGTOSTDERR", "0"},
        {"TAVREL_ALSOLOGTOSTDERR", ""}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    EXPECT_EXIT(
        {
          unsetLoggingEnvironment();
          for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
          StartUp();
          std::vector<DeclaredFlag> want = startUpFlags();
          for (DeclaredFlag& f : want) {
            // Only the defaults named by the case are replaced, such as log_dir's by "/var/log/x".
            // The other flags must still match the plain list.
            if (c.defaults.contains(f.name)) f.defValue = c.defaults.at(f.name);
          }
          std::exit(declaredAsListed(want) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

// Whether the switch name behaves as every Boolean flag of the registry: Set("true") stores true,
// Set("yes") fails with the Boolean parser's error and stores false; the differences go to
// standard error. For a child process that has run the start-up.
bool behavesAsABooleanFlag(const std::string& name, bool& variable) {
  // The flag must have been declared: at throws for an unknown name.
  flag::Value& value = *flag::CommandLine().formal->at(name).Value;
  bool reference = true;
  // The expected error is taken from a separate boolValue rather than written out, so the test
  // follows the parser's wording.
  const std::string wantError = flag::boolValue(&reference).Set("yes").Text();
  // The cast is made on a pointer, so a value of another type gives null instead of an exception
  // and can be reported below.
  bool same = !wantError.empty() && dynamic_cast<flag::boolValue*>(&value) != nullptr;
  if (!same) std::fprintf(stderr, "%s: not a Boolean value\n", name.c_str());
  const platform::Error setTrue = value.Set("true");
  if (setTrue || !internal::switchOn(variable) || value.String() != "true") {
    std::fprintf(stderr, "%s: Set(\"true\") gave \"%s\" and %s\n", name.c_str(),
                 setTrue.Text().c_str(), value.String().c_str());
    same = false;
  }
  // Follows the successful Set on purpose: the variable is true by now, so finding false shows
  // that the failed Set stored it. Starting from false, a Set that stored nothing would pass
  // unnoticed.
  const platform::Error setYes = value.Set("yes");
  if (setYes.Text() != wantError || internal::switchOn(variable) || value.String() != "false") {
    std::fprintf(stderr, "%s: Set(\"yes\") gave \"%s\" and %s\n", name.c_str(),
                 setYes.Text().c_str(), value.String().c_str());
    same = false;
  }
  return same;
}

TEST_F(StartUpDeathTest, TheTwoSwitchesAreBooleanFlagsWhoseFailedSetStoresFalse) {
  EXPECT_EXIT(
      {
        unsetLoggingEnvironment();
        StartUp();
        // Both are tried, so that the differences of both are written.
        const bool out = behavesAsABooleanFlag("logtostderr", internal::logtostderr);
        const bool also = behavesAsABooleanFlag("alsologtostderr", internal::alsologtostderr);
        std::exit(out && also ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Which of the verbosity flags the start-up declared before the process ended.
void sayDeclaredVerbosityFlags() {
  // Runs as an exit function, possibly after a start-up cut short, so formal is tested before it
  // is searched.
  const auto& formal = flag::CommandLine().formal;
  for (const char* name : {"log_backtrace_at", "logtostderr", "stderrthreshold"}) {
    std::fprintf(stderr, "%s %s\n", name,
                 formal && formal->contains(name) ? "declared" : "missing");
  }
}

// The handler is registered before StartUp because StartUp does not return here. Status 1 instead
// of 2 shows that the bad switch was not read, and the list of flags shows where the declarations
// stopped: after log_backtrace_at.
TEST_F(StartUpDeathTest, ABadThresholdEndsTheStartUpBeforeTheSwitchesAreRead) {
  EXPECT_EXIT(
      {
        setenv("TAVREL_STDERRTHRESHOLD", "loud", 1);
        setenv("TAVREL_LOGTOSTDERR", "not a switch", 1);  // would end the process with status 2
        std::atexit(sayDeclaredVerbosityFlags);
        StartUp();
      },
      ::testing::ExitedWithCode(1),
      "\\] Invalid TAVREL_STDERRTHRESHOLD value \"loud\": [^\n]*\nlog_backtrace_at declared\n"
      "logtostderr missing\nstderrthreshold missing\n$");
}

// Sets the flag through the registry and reads it back through fileSettings. Seeing -1 there, not
// the default 0, shows that both reach the same variable and that no copy was taken at start-up.
TEST_F(StartUpDeathTest, TheFileSinkReadsTheFlagsOwnVariables) {
  EXPECT_EXIT(
      {
        StartUp();
        flag::Flag& logbuflevel = flag::CommandLine().formal->at("logbuflevel");
        const bool set = !logbuflevel.Value->Set("-1");
        std::exit(set && *internal::fileSettings().logbuflevel == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// A temporary directory for log files, made by the test and found, through the environment, by
// the copy of the program that runs the death test's statement.
class SharedLogDir {
 public:
  SharedLogDir() {
    // The copy inherits the variable and runs this constructor again. Returning here keeps it from
    // making a second directory that the parent would not look into.
    if (std::getenv(kVariable) != nullptr) return;  // in the copy
    platform::Result<platform::os::TempDir> made =
        platform::os::TempDir::Make(platform::os::DefaultTempDir(), "start_up_test.");
    if (!made.ok()) {
      // ASSERT macros cannot be used in a constructor, so the failure is recorded and the object
      // is left without a directory.
      ADD_FAILURE() << made.error().Text();
      return;
    }
    dir_.emplace(std::move(*made));
    // Has to be in the environment before EXPECT_EXIT starts the copy, which is why the object is
    // declared at the top of a test.
    inherit_.emplace(kVariable, dir_->path());
  }

  std::string path() const {
    // Both processes take the path from the environment, so they agree on it. The fallback is for
    // a directory that could not be made.
    const char* path = std::getenv(kVariable);
    return path != nullptr ? path : "/nonexistent";
  }

 private:
  static constexpr const char* kVariable = "START_UP_TEST_LOG_DIR";
  std::optional<platform::os::TempDir> dir_;
  // Declared after dir_, so it is destroyed first, while the directory object still exists.
  std::optional<testsupport::ScopedEnv> inherit_;
};

// The copy logs one line of each severity after being marked as initialised. Standard error must
// then hold the ERROR line alone, without the prefix used before initialisation. The parent reads
// the directory once the copy has ended.
TEST_F(StartUpDeathTest, InitialisedProcessWritesFilesAndOnlyErrorsToStandardError) {
  const SharedLogDir dir;
  const std::string path = dir.path();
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
  // The INFO file collects its own severity and the higher ones, so all three messages are
  // expected in it.
  EXPECT_THAT(*info, HasSubstr("] info\n"));
  EXPECT_THAT(*info, HasSubstr("] warning\n"));
  EXPECT_THAT(*info, HasSubstr("] error\n"));
}

struct SayOnDestruction {
  ~SayOnDestruction() { std::fputs("destructor ran\n", stderr); }
};

// Kept out of line so that the throwing function has a frame of its own for the expected stack to
// name.
[[gnu::noinline]] void throwFromFixture() { throw std::runtime_error("boom"); }

[[gnu::noinline]] void failWithCleanUp() {
  // Constructed before the throw, so its destructor prints only if the exception really unwinds
  // this frame.
  SayOnDestruction cleanUp;
  throwFromFixture();
}

TEST_F(StartUpDeathTest, AnUnhandledExceptionUnwindsThenFlushesThenReportsItsThrow) {
  // The stack starts at throwFromFixture although the destructor's text comes first. The frames
  // are gone by the time of the report, so the stack has to be the one taken at the throw.
  const std::string want =
      "^destructor ran\nflushed\npanic: std::runtime_error: boom\n\nthread [0-9]+ "
      "\\[running\\]:\ntavrel3/base/log.throwFromFixture\\(...\\)\n\t"
      "base/log/start_up_test.cc:[0-9]+ \\+0x[0-9a-f]+\n"
      "tavrel3/base/log.failWithCleanUp\\(...\\)\n(.|\n)*\n\n$";
  EXPECT_EXIT(
      {
        StartUp();
        tavrel::OnFlush(sayFlushed);
        platform::CallGuarded(failWithCleanUp);  // as main does
      },
      ::testing::ExitedWithCode(2), want);
  // The same exception on another thread must give the same output and status, so both cases share
  // one pattern.
  EXPECT_EXIT(
      {
        StartUp();
        tavrel::OnFlush(sayFlushed);
        std::jthread(platform::Guarded(failWithCleanUp)).join();
      },
      ::testing::ExitedWithCode(2), want);
}

// The flag set by opendir is printed twice: 0 after the start-up, 1 after the first line that goes
// to a file. The copy is marked as initialised in between, since lines logged earlier go to
// standard error. The INFO line itself must not appear there, as the pattern is anchored at both
// ends.
TEST_F(StartUpDeathTest, TheTimeZoneDatabaseIsReadOnlyForTheFirstLogFileHeader) {
  const SharedLogDir dir;
  const std::string path = dir.path();
  EXPECT_EXIT(
      {
        setenv("TEST_TMPDIR", path.c_str(), 1);
        unsetenv("TAVREL_LOG_DIR");
        StartUp();
        std::fprintf(stderr, "listed at start-up: %d\n", zoneDatabaseListed.load());
        tavrel::internal::SetInitStateForTest(1);
        Infof("first file");
        std::fprintf(stderr, "listed for the header: %d\n", zoneDatabaseListed.load());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^listed at start-up: 0\nlisted for the header: 1\n$");
}

}  // namespace
}  // namespace tavrel::base::log
