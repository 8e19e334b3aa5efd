/*
 * Exercises the start-up record from its fields and text through to its delivery over real Unix
 * sockets. The sending tests share a fixture that swaps the process-wide settings, so that the log
 * socket and the marker directory lie in a temporary directory and the daemon's address carries
 * the process id. Such a test usually opens a UnixServer in place of syslog or the daemon, calls
 * SyslogOnStart, and compares what arrives with the text built from the same record. The marker
 * file on disk is the state that carries over from one call to the next, so the order of calls
 * within a test matters.
 */
#include "base/toollog/toollog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/toollog/internal/toollog.h"
#include "platform/os/file.h"
#include "platform/os/process.h"
#include "platform/text/format.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir_test.h"
#include "tests/support/unix_server.h"

namespace tavrel::base::toollog {
namespace {

using platform::Sprintf;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::UnixServer;
namespace os = platform::os;

// Fixed values, so that the text can be compared literally. Username, TermProgram and MetaData
// stay empty, which keeps the optional parts out, and the last argument holds quotes to show
// escaping.
Log sampleLog() {
  Log log;
  log.HostName = "build7";
  log.Language = "cpp";
  log.Argv = {"/usr/bin/ovk_encoder", "-x", "a \"b\""};
  log.LogTimestamp = 1700000000;
  log.Uid = 1000;
  log.LogPath = "//encoder:ovk_encoder";
  log.BuildTimestamp = 1690000000;
  log.Version = "412";
  log.Os = "LINUX_OS";
  log.ToolType = "cmdline";
  return log;
}

// The text of sampleLog without its optional parts; the two must change together.
const char kFields[] =
    "host_name: \"build7\" language: \"cpp\" log_timestamp: 1700000000 uid: 1000 log_path: "
    "\"//encoder:ovk_encoder\" build_timestamp: 1690000000 version: \"412\" logger: "
    "\"syslog_cpp\" os: LINUX_OS tool_type: \"cmdline\"";

TEST(StartTest, DeclaresSyslogOnStart) {
  StartUp();
  StartUp();
  const flag::Flag& f = flag::CommandLine().formal->at("syslog_on_start");
  EXPECT_EQ(f.Usage,
            "syslog() on program start-up.  We collect these logs to identify used (vs obsolete) "
            "binaries");
  EXPECT_EQ(f.DefValue, "true");
  EXPECT_EQ(f.ImportPath.get(), "tavrel3/base/toollog");
  EXPECT_TRUE(internal::SyslogOnStartEnabled());
  // Set returns an error that tests true on failure, so ASSERT_FALSE here means that the value was
  // accepted.
  ASSERT_FALSE(f.Value->Set("false"));
  EXPECT_FALSE(internal::SyslogOnStartEnabled());
  // The flag belongs to the whole process, so the default is put back for tests that run later.
  ASSERT_FALSE(f.Value->Set("true"));
}

TEST(EntryTest, DescribesThisProgramsStart) {
  testsupport::ScopedEnv term("TERM_PROGRAM", "iTerm.app");
  const auto before = std::chrono::system_clock::now();
  const Log log = Entry({"prog", "arg"});
  char host[256] = {};
  // One byte less than the buffer leaves the final zero in place, so the name is terminated even
  // if it is cut.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(log.HostName, host);
  EXPECT_EQ(log.Language, "cpp");
  EXPECT_EQ(log.Argv, (std::vector<std::string>{"prog", "arg"}));
  // Only a lower bound can be checked, in whole seconds: a start at 100.9 is cut to 100, and a
  // record stamped 100 still passes.
  EXPECT_GE(log.LogTimestamp,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(log.Uid, static_cast<int32_t>(getuid()));
  EXPECT_EQ(log.Username, "");
  EXPECT_EQ(log.LogPath, build::Stamped().buildTarget);
  EXPECT_EQ(log.BuildTimestamp, build::Time().time_since_epoch().count());
  EXPECT_EQ(log.Version, std::to_string(build::CL()));
  EXPECT_EQ(log.Os, "LINUX_OS");
  EXPECT_EQ(log.ToolType, "cmdline");
  EXPECT_EQ(log.TermProgram, "iTerm.app");
  EXPECT_TRUE(log.MetaData.empty());
  testsupport::ScopedEnv unset("TERM_PROGRAM", std::nullopt);
  EXPECT_EQ(Entry({}).TermProgram, "");
}

TEST(MessageTest, FieldsInOrderThenTheOptionalParts) {
  Log full = sampleLog();
  full.Username = "ann";
  full.TermProgram = "iTerm\t2";
  // Shows three treatments of text: the tab becomes \t, the byte 1 becomes \x01, and the printable
  // é stays as it is.
  full.MetaData = {{"k", "v"}, {"é", "\x01"}};
  const struct {
    std::string name;
    Log log;
    bool withArgv;
    std::string want;
  } cases[] = {
      {"plain", sampleLog(), false, kFields},
      {"argv", sampleLog(), true,
       std::string(kFields) + " argv: \"/usr/bin/ovk_encoder\" argv: \"-x\" argv: \"a \\\"b\\\"\""},
      {"full", full, true,
       std::string(kFields) +
           " username: \"ann\" term_program: \"iTerm\\t2\" argv: \"/usr/bin/ovk_encoder\" argv: "
           "\"-x\" argv: \"a \\\"b\\\"\" meta_data < key: \"k\" value: \"v\" > meta_data < key: "
           "\"é\" value: \"\\x01\" >"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(c.log, c.withArgv), c.want);
  }
}

// In syslog's scheme the priority is facility times 8 plus severity: 38 = 4 * 8 + 6, an
// informational message of the auth facility. The sample has a command line, so the exact
// comparison also shows that it is left out.
TEST(MessageTest, SyslogDatagramHasPriority38AndNoCommandLine) {
  EXPECT_EQ(internal::syslogMessage(sampleLog()),
            std::string("<38>ToolLogProto pelkin_tag=quirrel_inittavrel ") + kFields);
}

// Each test points the record at sockets and a marker directory of its own.
class SyslogOnStartTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    internal::Settings s;
    // The first path does not exist, so a record reaches "log" only if the sender goes on after a
    // path that fails to open.
    s.syslogPaths = {Path("missing-log"), Path("log")};
    // The process id keeps test processes running side by side from meeting at one abstract
    // address.
    s.murfeAddress = Sprintf("@tavrel-toollog-test-%d", getpid());
    s.markerParent = Dir();
    // sampleLog's host "build7" lacks this suffix and so takes the syslog way; tests of the daemon
    // give the host a name that ends in it.
    s.corporateDomains = {".corp.example"};
    internal::SetSettingsForTest(s);
  }
  void TearDown() override { internal::SetSettingsForTest({}); }

  std::string MarkerDir() const { return Path(Sprintf("inittavrel_syslog_dir.%d", getuid())); }
  // The name comes from the build target, with slashes replaced by underscores and the colon kept:
  // "//encoder:ovk_encoder" gives "__encoder:ovk_encoder".
  std::string Marker() const { return MarkerDir() + "/__encoder:ovk_encoder"; }
  bool Exists(const std::string& path) const {
    struct stat st;
    // lstat does not follow links, so a link counts as existing even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
  }
  // Sets the marker's time to hours ago.
  void Age(double hours) const {
    // Fractions of an hour let a test step to either side of the 86400-second limit: 23.9 hours is
    // about 86040 seconds, 24.1 about 86760.
    const timeval now{time(nullptr) - static_cast<time_t>(hours * 3600), 0};
    const timeval times[2] = {now, now};
    ASSERT_EQ(utimes(Marker().c_str(), times), 0);
  }
};

// Init's two ways; each in a process of its own, since completion is signalled once per process.
TEST_F(SyslogOnStartTest, InitSendsTheRecordInTheBackgroundUnlessTheFlagIsOff) {
  // In this style the child runs the test binary anew instead of continuing from a bare fork,
  // which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's verdict reaches the parent through its exit code, so the checks are gathered into
  // booleans. Waiting for completion comes first because Init returns before the record is sent
  // and the marker touched.
  EXPECT_EXIT(
      {
        UnixServer syslog(SOCK_DGRAM, Path("log"));
        Init();
        internal::startupRecordDone().Wait();
        const std::string want = internal::syslogMessage(Entry(os::ProgramArguments()));
        // The record's time may be a second apart; the rest must not be.
        const std::regex time("log_timestamp: [0-9]+");
        const bool same =
            std::regex_replace(syslog.Receive(), time, "T") == std::regex_replace(want, time, "T");
        // The marker was touched: no record for another day.
        const bool touched = !internal::shouldLog(build::Stamped().buildTarget, Dir()).first;
        std::exit(same && touched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // StartUp must come first, since it declares the flag that is looked up. Completion is tested
  // without waiting: with the flag off, Init itself has to signal it before returning. Exit code 3
  // tells a refused flag value from a failed check.
  EXPECT_EXIT(
      {
        UnixServer syslog(SOCK_DGRAM, Path("log"));
        StartUp();
        if (flag::CommandLine().formal->at("syslog_on_start").Value->Set("false")) std::exit(3);
        Init();
        const bool done = internal::startupRecordDone().IsClosed();  // at once
        const bool untouched = internal::shouldLog(build::Stamped().buildTarget, Dir()).first;
        std::exit(done && syslog.Receive() == "(none)" && untouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SyslogOnStartTest, SendsTheDatagramOnceADay) {
  UnixServer syslog(SOCK_DGRAM, Path("log"));
  SyslogOnStart(sampleLog());
  EXPECT_EQ(syslog.Receive(), internal::syslogMessage(sampleLog()));
  EXPECT_TRUE(Exists(Marker()));
  EXPECT_TRUE(internal::startupRecordDone().IsClosed());

  SyslogOnStart(sampleLog());  // within 24 hours: nothing, and the marker keeps its time
  EXPECT_EQ(syslog.Receive(), "(none)");
  Age(23.9);
  SyslogOnStart(sampleLog());
  EXPECT_EQ(syslog.Receive(), "(none)");

  Age(24.1);
  SyslogOnStart(sampleLog());
  EXPECT_EQ(syslog.Receive(), internal::syslogMessage(sampleLog()));
}

// The marker records an attempt, not a delivery: with neither log path present it is still
// touched, and a server that appears afterwards gets nothing.
TEST_F(SyslogOnStartTest, MarkerIsTouchedWhenNoSocketOpens) {
  SyslogOnStart(sampleLog());
  EXPECT_TRUE(Exists(Marker()));
  UnixServer syslog(SOCK_DGRAM, Path("log"));
  SyslogOnStart(sampleLog());  // the next attempt waits 24 hours
  EXPECT_EQ(syslog.Receive(), "(none)");
}

TEST_F(SyslogOnStartTest, StreamSocketWhenNoDatagramOneListens) {
  UnixServer syslog(SOCK_STREAM, Path("log"));
  // The sender needs a thread of its own, because this one has to accept the connection and read
  // from it.
  std::jthread sender([] { SyslogOnStart(sampleLog()); });
  const int conn = syslog.Accept();
  EXPECT_EQ(UnixServer::ReadAll(conn), internal::syslogMessage(sampleLog()));
  close(conn);
}

TEST_F(SyslogOnStartTest, SeparateMarkersPerProgram) {
  UnixServer syslog(SOCK_DGRAM, Path("log"));
  Log other = sampleLog();
  // The dot is replaced as well as the slashes, so this target's marker is "__tools_x_y:z".
  other.LogPath = "//tools/x.y:z";
  SyslogOnStart(sampleLog());
  SyslogOnStart(other);
  EXPECT_NE(syslog.Receive(), "(none)");
  EXPECT_EQ(syslog.Receive(), internal::syslogMessage(other));
  EXPECT_TRUE(Exists(MarkerDir() + "/__tools_x_y:z"));
}

TEST_F(SyslogOnStartTest, UnsafeMarkerDirectorySuppressesEveryRecord) {
  const struct {
    std::string name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"mode 0755",
       [](const std::string& d) {
         ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
         // mkdir's mode is reduced by the umask: under 077 the directory would come out as 0700
         // and the case would test nothing. chmod is not affected by it.
         chmod(d.c_str(), 0755);
       }},
      {"a file",
       [](const std::string& d) { ASSERT_TRUE(os::OpenFile(d, O_WRONLY | O_CREAT, 0700).ok()); }},
      {"a link",
       [this](const std::string& d) {
         // The link's target has the right mode and owner, so the link alone must cause the
         // refusal.
         ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0700), 0);
         ASSERT_FALSE(os::Symlink(Path("elsewhere"), d));
       }},
  };
  UnixServer syslog(SOCK_DGRAM, Path("log"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(os::RemoveAll(MarkerDir()));
    c.make(MarkerDir());
    // The second start shows that the first did not replace or repair the directory and so open
    // the way for a record.
    for (int start = 0; start < 2; ++start) {
      SyslogOnStart(sampleLog());
      EXPECT_EQ(syslog.Receive(), "(none)");
    }
    EXPECT_FALSE(Exists(Path("elsewhere/__encoder:ovk_encoder")));
    EXPECT_FALSE(internal::shouldLog("//encoder:ovk_encoder", Dir()).first);
  }
}

TEST_F(SyslogOnStartTest, ForeignOwnedMarkerDirectorySuppressesTheRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
  ASSERT_EQ(mkdir(MarkerDir().c_str(), 0700), 0);
  // The mode is already 0700, so the owner is the only thing wrong; -1 leaves the group unchanged.
  ASSERT_EQ(chown(MarkerDir().c_str(), getuid() + 1, -1), 0);
  UnixServer syslog(SOCK_DGRAM, Path("log"));
  SyslogOnStart(sampleLog());
  EXPECT_EQ(syslog.Receive(), "(none)");
}

TEST_F(SyslogOnStartTest, OrganisationHostSendsToTheDaemonWithTheCommandLine) {
  UnixServer daemon(SOCK_STREAM, internal::settings().murfeAddress);
  UnixServer syslog(SOCK_DGRAM, Path("log"));
  Log log = sampleLog();
  log.HostName = "build7.corp.example";
  for (int start = 0; start < 2; ++start) {  // on every start, without the daily limit
    SCOPED_TRACE(start);
    std::jthread sender([&] { SyslogOnStart(log); });
    const int conn = daemon.Accept();
    const std::string got = UnixServer::ReadAll(conn);
    close(conn);
    EXPECT_EQ(got, Message(log, true));
    EXPECT_THAT(got, HasSubstr("argv: \"/usr/bin/ovk_encoder\""));
  }
  // The daemon's way bypasses both syslog and the marker, which is why the second start above was
  // sent too.
  EXPECT_EQ(syslog.Receive(), "(none)");
  EXPECT_FALSE(Exists(Marker()));
}

// The host name qualifies for the daemon, but nothing listens at its address. The record then
// follows the syslog rules in full: no command line, and the marker is touched.
TEST_F(SyslogOnStartTest, OrganisationHostFallsBackToSyslogWithoutTheDaemon) {
  UnixServer syslog(SOCK_DGRAM, Path("log"));
  Log log = sampleLog();
  log.HostName = "build7.corp.example";
  SyslogOnStart(log);
  const std::string got = syslog.Receive();
  EXPECT_EQ(got, internal::syslogMessage(log));
  EXPECT_THAT(got, Not(HasSubstr("argv:")));
  EXPECT_TRUE(Exists(Marker()));
}

TEST_F(SyslogOnStartTest, DaemonSocketOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can listen as another user";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  if (other == 0) {  // another user's daemon: listens, then waits to be killed
    // The user changes before the socket is made, because the kernel reports a listener's identity
    // as it was when it began to listen.
    if (setuid(65534) != 0) _exit(1);
    UnixServer daemon(SOCK_STREAM, internal::settings().murfeAddress);
    static_cast<void>(write(ready[1], "x", 1));
    pause();
    _exit(0);
  }
  char c;
  // The byte arrives only after the child's server has been constructed, so the connection below
  // cannot come too early.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Called directly because SyslogOnStart reports no errors, and this call needs no organisation
  // host name.
  const platform::Error err = internal::logWithMurfe(sampleLog());
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(err.Text(), "murfe socket held by uid 65534, neither root nor this user");
}

}  // namespace
}  // namespace tavrel::base::toollog
