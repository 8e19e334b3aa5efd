/*
 * Starts small shell scripts as real processes and checks what reached them through the files or
 * pipes they write. StartProcess does not wait, so a test either waits for the child before
 * reading its output or polls with a time limit. The lookup tests change PATH, and some tests also
 * change the working directory, signal settings or descriptors of the test process itself; these
 * are put back straight after the call, before an assertion can leave the test. Handles left over
 * at the end of a test kill and reap their child.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/hooks.h"
#include "tests/support/recording_hook.h"
#include "tests/support/scoped_env.h"
#include "tests/support/script.h"

namespace tavrel::platform::os {
namespace {

using ::testing::ElementsAre;
using testsupport::FileCheck;
using testsupport::ProcessGone;
using testsupport::RecordingFileHook;
using testsupport::RunningInGroup;
using testsupport::ScopedEnv;
using testsupport::WriteScript;

// Each test works in a fresh directory of its own.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<os::TempDir> dir = os::TempDir::Make(os::DefaultTempDir(), "process_test.");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
  }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }

  void Mkdir(const std::string& name) const { ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0); }

  // A failed read is recorded without ending the test, since ASSERT cannot be used in a function
  // that returns a value; the caller then compares against an empty string.
  std::string Read(const std::string& name) const {
    Result<std::string> content = os::ReadFile(Path(name));
    EXPECT_TRUE(content.ok()) << content.error().Text();
    return content.ok() ? *content : "";
  }

  // Waits for child and expects it to exit with status 0.
  static void ExpectSuccess(Child& child) {
    // Waiting also makes the script's output files complete, so tests call this before Read.
    Result<int> status = child.Wait();
    ASSERT_TRUE(status.ok()) << status.error().Text();
    // The raw status is printed on failure: an exit code of 1 appears as 256, and death by SIGKILL
    // as 9.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }

  std::optional<os::TempDir> dir_;
};

using LookPathTest = ProcessTest;

TEST_F(LookPathTest, TakesFirstExecutableRegularFileOnPath) {
  for (const char* d : {"a", "b", "c", "d"}) Mkdir(d);
  WriteScript(Path("a/tool"), "");
  // With no execute bit set, even root is refused execution, so the result does not depend on who
  // runs the test.
  ASSERT_EQ(chmod(Path("a/tool").c_str(), 0644), 0);  // not executable
  Mkdir("b/tool");                                    // not a regular file
  WriteScript(Path("c/tool"), "");
  WriteScript(Path("d/tool"), "");
  // Each entry before c is passed over for a different reason: the directory is missing, the file
  // is not executable, and the entry is itself a directory, whose execute bits alone would satisfy
  // an access check. The match in c then wins over the one in d.
  ScopedEnv path("PATH", Path("missing") + ":" + Path("a") + ":" + Path("b") + ":" + Path("c") +
                             ":" + Path("d"));
  Result<std::string> got = LookPath("tool");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, Path("c/tool"));
}

TEST_F(LookPathTest, EmptyEntryMeansWorkingDirectory) {
  WriteScript(Path("tool"), "");
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_->path().c_str()), 0);
  // Splitting at the colons gives three entries, the middle one empty. LookPath replaces it with
  // ".", which makes the result "./tool" rather than an absolute path.
  ScopedEnv path("PATH", Path("missing") + "::" + Path("missing2"));
  Result<std::string> got = LookPath("tool");
  // Restored before the result is asserted, because the working directory belongs to the whole
  // process.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "./tool");
}

TEST_F(LookPathTest, NotFound) {
  Mkdir("a");
  WriteScript(Path("a/other"), "");
  // The empty value must not be taken for one empty entry, which would mean the working directory:
  // like an unset PATH, it gives no directories to search. The last case searches a directory that
  // holds only another name.
  const std::optional<std::string> paths[] = {std::nullopt, "", Path("a")};
  for (const auto& p : paths) {
    SCOPED_TRACE(p.value_or("(unset)"));
    ScopedEnv path("PATH", p);
    EXPECT_EQ(LookPath("tool").error().Text(), "\"tool\": executable file not found in PATH");
  }
}

TEST_F(LookPathTest, NameWithSlashIsCheckedNotSearched) {
  WriteScript(Path("tool"), "");
  WriteScript(Path("plain"), "");
  ASSERT_EQ(chmod(Path("plain").c_str(), 0644), 0);
  // With nothing to search, a success below can only come from checking the given path itself.
  ScopedEnv path("PATH", "");
  Result<std::string> got = LookPath(Path("tool"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, Path("tool"));
  EXPECT_EQ(LookPath(Path("plain")).error().Text(),
            "\"" + Path("plain") + "\": not an executable file");
}

using StartTest = ProcessTest;

// Reports on its own shell process, into the file $out: its standard streams, whether descriptor
// 42 reached it, its blocked signals, whether the signal numbered usr2_bit + 1 is ignored, its
// arguments, an inherited variable and its working directory.
constexpr char kReportScript[] = R"sh(
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
if [ -e /proc/$$/fd/42 ]; then fd42=open; else fd42=closed; fi
blocked=$(sed -n 's/^SigBlk:\t//p' /proc/$$/status)
ignored=$(sed -n 's/^SigIgn:\t//p' /proc/$$/status)
printf '%s\n' $streams $fd42 $blocked $(( 0x$ignored >> usr2_bit & 1 )) \
  "$@" "$TAVREL_TEST_VALUE" "$(pwd -P)" > "$out"
)sh";

TEST_F(StartTest, ChildGetsArgumentsEnvironmentDirectoryAndNullStreams) {
  // The raw string starts with a newline, which ends the usr2_bit assignment. Signal n is bit n -
  // 1 of the masks in /proc: where SIGUSR2 is 12, the script shifts by 11, and an ignored SIGUSR2
  // (0x800) would print 1.
  WriteScript(Path("report"),
              "out=" + Path("out") + "\nusr2_bit=" + std::to_string(SIGUSR2 - 1) + kReportScript);
  ScopedEnv value("TAVREL_TEST_VALUE", "inherited");
  int fd = open("/dev/null", O_RDONLY);
  // dup2 leaves the new descriptor without close-on-exec, so it would survive into the program
  // unless the spawn steps close it.
  ASSERT_EQ(dup2(fd, 42), 42);  // without close-on-exec
  close(fd);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked and ignored signals are both inherited across exec, so without the reset in SpawnSetup
  // the script would report them.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ignore = {}, old_action;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_action);

  // The space and the empty string show that arguments are passed one by one, with no shell
  // splitting or dropping them.
  const std::vector<std::string> args = {"one", "two words", ""};
  Result<Child> child = StartProcess(Path("report"), args);

  // By now the child has its own signal state, so undoing the test's changes cannot affect what it
  // reports.
  sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(42);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  ExpectSuccess(*child);
  char cwd[PATH_MAX];
  // The script prints its directory with pwd -P, which resolves symbolic links, so the expected
  // path must be resolved too.
  ASSERT_NE(realpath(".", cwd), nullptr);
  // In order: the three streams, descriptor 42, sixteen hex digits of an empty blocked mask, 0 for
  // SIGUSR2 not being ignored, the arguments with an empty line for the last one, the variable and
  // the directory.
  EXPECT_EQ(Read("out"), std::string("/dev/null\n/dev/null\n/dev/null\nclosed\n") +
                             "0000000000000000\n0\n" + "one\ntwo words\n\ninherited\n" + cwd +
                             "\n");
}

TEST_F(StartTest, ResolvesBareNameOnPath) {
  Mkdir("bin");
  // For a script with an interpreter line, the kernel passes the executed path in place of
  // argv[0]. So $0 shows the path that LookPath found, although StartProcess sets argv[0] to the
  // bare name.
  WriteScript(Path("bin/tool"), "echo \"$0\" > " + Path("out"));
  ScopedEnv path("PATH", Path("bin"));
  Result<Child> child = StartProcess("tool", {});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  ExpectSuccess(*child);
  EXPECT_EQ(Read("out"), Path("bin/tool") + "\n");
}

TEST_F(StartTest, FailsWhenTheProgramCannotRun) {
  WriteScript(Path("plain"), "");
  ASSERT_EQ(chmod(Path("plain").c_str(), 0644), 0);
  ScopedEnv path("PATH", dir_->path());
  // A name with a slash skips LookPath, so the failure comes from posix_spawn and is prefixed with
  // "start". A bare name fails in the lookup, whose error is returned unchanged; there the file
  // without execute permission counts as not found.
  const struct {
    std::string name, want;
  } cases[] = {
      {Path("missing"), "start " + Path("missing") + ": No such file or directory"},
      {Path("plain"), "start " + Path("plain") + ": Permission denied"},
      {"missing", "\"missing\": executable file not found in PATH"},
      {"plain", "\"plain\": executable file not found in PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartProcess(c.name, {}).error().Text(), c.want);
  }
}

TEST_F(StartTest, ConsultsTheFileHook) {
  Mkdir("bin");
  WriteScript(Path("bin/tool"), "");
  ScopedEnv path("PATH", Path("bin"));
  const std::vector<std::string> args = {"-x", "y"};
  {
    RecordingFileHook hook;
    Result<Child> child = StartProcess("tool", args);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    ExpectSuccess(*child);
    // The hook sees the resolved path, not "tool", and the arguments without the program name. No
    // stderr_path is set, so there is no second check for opening a file.
    EXPECT_THAT(hook.checks(),
                ElementsAre(FileCheck{kAccessExec, Path("bin/tool"), kOpStart, args}));
  }
  const Error denied = Error::New("denied");
  RecordingFileHook hook(denied);
  // The lookup precedes the hook, which is why the refusal can name the full path.
  Error err = StartProcess("tool", args).error();
  EXPECT_EQ(err.Text(), "start " + Path("bin/tool") + ": denied");
  EXPECT_TRUE(err.Is(denied));
}

using ChildTest = ProcessTest;

TEST_F(ChildTest, WaitGivesExitStatusOnce) {
  WriteScript(Path("tool"), "exit 3");
  Result<Child> child = StartProcess(Path("tool"), {});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  Result<int> status = child->Wait();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_TRUE(WIFEXITED(*status));
  // The wait status is 3 << 8, or 768; the macro takes the exit code back out of it.
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  // Once reaped, the id may be given to another process. Wait therefore forgets it, and the later
  // calls fail without signalling or waiting for anything.
  EXPECT_EQ(child->pid(), -1);
  EXPECT_EQ(child->Wait().error().Text(), "wait: no child process");
  EXPECT_EQ(child->Kill().Text(), "kill: no child process");
}

TEST_F(ChildTest, KillEndsTheChild) {
  // exec turns the shell into sleep under the same id, so killing that one process leaves no
  // sleeper behind.
  WriteScript(Path("sleeper"), "exec sleep 100");
  Result<Child> child = StartProcess(Path("sleeper"), {});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  EXPECT_FALSE(child->Kill());
  // Kill only sends the signal; the child still has to be reaped, and its status shows what ended
  // it.
  Result<int> status = child->Wait();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST_F(ChildTest, DestroyingOrAssigningOverTheHandleKillsAndReaps) {
  WriteScript(Path("sleeper"), "exec sleep 100");
  pid_t first, second;
  {
    Result<Child> a = StartProcess(Path("sleeper"), {});
    Result<Child> b = StartProcess(Path("sleeper"), {});
    ASSERT_TRUE(a.ok() && b.ok());
    // The ids are noted now because pid() gives -1 once a handle has been moved from.
    first = a->pid();
    second = b->pid();
    Child moved = std::move(*a);
    EXPECT_EQ(a->pid(), -1);
    EXPECT_EQ(moved.pid(), first);
    // Assignment kills and reaps the first child before taking over the second, so the first is
    // already gone on the next line while the second still runs.
    moved = std::move(*b);
    EXPECT_TRUE(ProcessGone(first));
    EXPECT_FALSE(ProcessGone(second));
  }
  // The end of the block destroyed moved, and with it the second child; a and b were empty handles
  // by then and did nothing.
  EXPECT_TRUE(ProcessGone(second));
}

TEST_F(ChildTest, AProcessGroupOfItsOwnIsKilledWhole) {
  // A wrapper that forks instead of exec'ing: its child outlives a kill of the wrapper alone.
  // The id is written to a file of its own and then renamed, so that it is complete once seen.
  WriteScript(Path("wrapper"), "sleep 100 &\necho $! > " + Path("id") + "\nmv " + Path("id") + " " +
                                   Path("grandchild") + "\nwait");
  Result<Child> child = StartProcess(Path("wrapper"), {}, {.own_process_group = true});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // Saved because process_group() returns -1 after Wait, as the last line checks.
  const pid_t group = child->process_group();
  EXPECT_EQ(group, child->pid());
  EXPECT_EQ(getpgid(child->pid()), child->pid());
  // Gives the script up to one second to publish the id of its background process.
  for (int i = 0; i < 100 && !Exists(Path("grandchild")); ++i) usleep(10'000);
  const pid_t grandchild = std::stoi(Read("grandchild"));
  EXPECT_EQ(getpgid(grandchild), group);
  EXPECT_FALSE(child->Ended());
  // Signals the group, not just the wrapper. The sleeper is not a child of this process and cannot
  // be waited for, so its end is polled below. The wrapper is reaped only afterwards: until then
  // its id, and so the group's, cannot be reused.
  EXPECT_FALSE(child->Kill());
  // Up to 5 s: a loaded machine may take longer than a second.
  for (int i = 0; i < 500 && !RunningInGroup(group).empty(); ++i) usleep(10'000);
  EXPECT_TRUE(RunningInGroup(group).empty());
  EXPECT_TRUE(child->Wait().ok());
  EXPECT_EQ(child->process_group(), -1);
}

TEST_F(ChildTest, WithoutAGroupOfItsOwnTheChildSharesTheCallers) {
  WriteScript(Path("sleeper"), "exec sleep 100");
  Result<Child> child = StartProcess(Path("sleeper"), {});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // The child exists but leads no group, so Kill addresses its id alone; signalling the shared
  // group would also hit the test process.
  EXPECT_EQ(child->process_group(), -1);
  EXPECT_EQ(getpgid(child->pid()), getpgrp());
}

TEST_F(ChildTest, StandardErrorIntoAFile) {
  // "out" goes to standard output, which stays on /dev/null, so it must not appear in the error
  // file.
  WriteScript(Path("noisy"), "echo out; echo one >&2; echo two >&2; exit 4");
  RecordingFileHook hook;
  Result<Child> child = StartProcess(Path("noisy"), {}, {.stderr_path = Path("err")});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  std::optional<int> ended;
  // Ended returns at once, so it is polled for up to 5 seconds; the assignment inside the
  // condition keeps the status that stopped the loop.
  for (int i = 0; i < 500 && !(ended = child->Ended()); ++i) usleep(10'000);
  ASSERT_TRUE(ended);
  EXPECT_EQ(DescribeWaitStatus(*ended), "exit status 4");
  EXPECT_NE(child->pid(), -1);  // not reaped yet
  Result<int> status = child->Wait();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  // Ended rebuilds the status from waitid's separate fields, here 4 << 8 = 1024, and must agree
  // with what waitpid gives.
  EXPECT_EQ(*status, *ended);
  EXPECT_THAT(hook.checks(), ElementsAre(FileCheck{kAccessExec, Path("noisy"), kOpStart, {}},
                                         FileCheck{kAccessWrite, Path("err"), kOpOpen, {}}));
  EXPECT_EQ(Read("err"), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(stat(Path("err").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ChildTest, InheritedDescriptorsBecomeThreeAndFourAndNothingElseStaysOpen) {
  // The child answers on 4 what it read on 3, and names every other descriptor above 2 it has.
  WriteScript(Path("echoer"),
              "read line <&3; echo \"got $line\" >&4\n"
              "for fd in 5 6 7 8 9; do if { true >&$fd; } 2>/dev/null; then echo \"open $fd\" >&4; "
              "fi; done");
  int to_child[2], from_child[2];
  // Close-on-exec keeps the test's own pipe ends out of the child, whose descriptor 4 must be its
  // only way to reach the answer pipe.
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  // If the pipes are 3, 4 and 5, 6, the child needs 3 as its 3 and 6 as its 4. StartProcess first
  // copies both to free numbers from 5 up, here 7 and 8, then moves the copies to 3 and 4 and
  // closes everything from 5 on. Copying first matters when the numbers overlap, as moving one
  // descriptor could overwrite another still to be moved.
  Result<Child> child =
      StartProcess(Path("echoer"), {}, {.inherited_fds = {to_child[0], from_child[1]}});
  close(to_child[0]);
  // While the test held this write end open, the read loop below would never see the end of the
  // data.
  close(from_child[1]);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  ASSERT_EQ(write(to_child[1], "hello\n", 6), 6);
  close(to_child[1]);
  std::string answer;
  char buf[256];
  // Reads until the child exits and its descriptor 4 closes. A descriptor left open between 5 and
  // 9 would add an "open" line to the answer.
  for (ssize_t n; (n = read(from_child[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
  close(from_child[0]);
  EXPECT_EQ(answer, "got hello\n");
  ExpectSuccess(*child);
}

TEST_F(ChildTest, EnvironmentAssignmentsReplaceOrAddToTheCallersOwn) {
  ScopedEnv kept("PROCESS_TEST_KEPT", "kept");
  ScopedEnv replaced("PROCESS_TEST_REPLACED", "old");
  // The second command counts the assignments of the replaced variable. Two entries of the same
  // name could still show the new value, so the count of 1 proves that the old entry was dropped.
  WriteScript(Path("env"),
              "echo \"$PROCESS_TEST_KEPT $PROCESS_TEST_REPLACED $PROCESS_TEST_ADDED\" >" +
                  Path("out") + "\nenv | grep -c ^PROCESS_TEST_REPLACED= >>" + Path("out"));
  Result<Child> child = StartProcess(
      Path("env"), {}, {.env = {"PROCESS_TEST_REPLACED=new", "PROCESS_TEST_ADDED=added"}});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  ExpectSuccess(*child);
  EXPECT_EQ(Read("out"), "kept new added\n1\n");
}

TEST(DescribeWaitStatusTest, ExitAndSignal) {
  // A wait status keeps the signal in its low seven bits, with 0x80 marking a core dump, and the
  // exit code in the next byte. So 256 is exit code 1, and 11 | 0x80 = 139 still names signal 11.
  const struct {
    int status;
    std::string want;
  } cases[] = {
      {0, "exit status 0"},
      {1 << 8, "exit status 1"},
      {SIGKILL, "signal 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal 11 (SIGSEGV)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DescribeWaitStatus(c.status), c.want);
  }
}

}  // namespace
}  // namespace tavrel::platform::os

namespace tavrel::platform::os {
namespace {

// Both sides are the full command line: GoogleTest takes its copy before it removes its own flags
// from argv, and /proc/self/cmdline keeps them as well.
TEST(ProgramArgumentsTest, AreTheArgumentsMainReceived) {
  // GoogleTest keeps a copy of main's arguments (ctest passes a filter among them).
  EXPECT_EQ(ProgramArguments(), ::testing::internal::GetArgvs());
}

}  // namespace
}  // namespace tavrel::platform::os
