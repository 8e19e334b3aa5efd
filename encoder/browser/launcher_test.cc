/*
 * Runs the launcher against shell scripts that stand in for the browser and speak on descriptors 3
 * and 4. The fixture points KESTOR_PATH at the script and TMPDIR at an empty directory, so a test
 * can read what the script recorded and see from that directory whether a launch left something
 * behind. The locator tests use the same fixture but only look up paths and start no process.
 * Failed launches return no handle, so those tests learn the process id from the file the script
 * wrote.
 */
#include "encoder/browser/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/script.h"

namespace tavrel::encoder::browser {
namespace {

namespace os = platform::os;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::ProcessGone;
using testsupport::RunningInGroup;
using testsupport::ScopedEnv;
using testsupport::WriteScript;

// Each test works in a fresh directory of its own.
class LauncherTest : public ::testing::Test {
 protected:
  // "tmp" is kept apart from the scripts and their records, so that listing it shows only what a
  // launch made.
  void SetUp() override {
    platform::Result<os::TempDir> dir = os::TempDir::Make(os::DefaultTempDir(), "launch.");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    ASSERT_EQ(mkdir(Path("tmp").c_str(), 0755), 0);
  }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }

  // A failed read is reported without ending the test, because the fatal ASSERT macros cannot be
  // used in a function that returns a value; the caller goes on with an empty string.
  std::string Read(const std::string& name) const {
    platform::Result<std::string> content = os::ReadFile(Path(name));
    EXPECT_TRUE(content.ok()) << content.error().Text();
    return content.ok() ? *content : "";
  }

  // The names in the directory name.
  std::vector<std::string> List(const std::string& name) const {
    // The iterator gives names in no fixed order, so a test that expects several names must not
    // rely on their order.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path(name))) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  // Installs a fake browser as KESTOR_PATH, with the temporary directory "tmp" as TMPDIR. The
  // fake writes its arguments to "argv" and its process id to "pid", then runs body with
  // $profile set to the profile directory it was given.
  void UseFakeKestor(const std::string& body) {
    // The records are written before body runs. A body that answers the launcher therefore does so
    // after "argv" and "pid" are complete, and one that ends in exec keeps the recorded process
    // id.
    WriteScript(Path("kestor"),
                "for a in \"$@\"; do\n"
                "  case \"$a\" in --user-data-dir=*) profile=\"${a#--user-data-dir=}\";; esac\n"
                "done\n"
                "printf '%s\\n' \"$@\" > " +
                    Path("argv") + "\necho $$ > " + Path("pid") + "\n" + body);
    // emplace destroys an earlier ScopedEnv before making the new one, so a test may call this
    // repeatedly to change the script.
    kestor_path_.emplace("KESTOR_PATH", Path("kestor"));
    tmpdir_.emplace("TMPDIR", Path("tmp"));
  }

  // Declared before the environment settings and so destroyed after them: the directory outlives
  // the variables that point into it.
  std::optional<os::TempDir> dir_;
  std::optional<ScopedEnv> kestor_path_, tmpdir_;
};

// A fake browser body that answers the first call on its pipe at once and stays alive.
constexpr char kAnswers[] =
    "printf '{\"id\":0,\"result\":{}}\\0' >&4\n"
    "exec sleep 100";

using LocatorTest = LauncherTest;

TEST_F(LocatorTest, KestorPathIsTakenUnchanged) {
  // Nothing exists at this path, which shows that the variable is returned without a check or a
  // PATH search.
  ScopedEnv kestor("KESTOR_PATH", "no/such/kestor");
  EXPECT_EQ(getKestorExecutablePath(), "no/such/kestor");
}

TEST_F(LocatorTest, CandidatesOnPathInOrder) {
  // Files are installed in the directories "1" and "2" of PATH="<1>:<2>".
  const struct {
    // The rank of the name decides before the order of the directories: "dorvanel" in 2 wins over
    // "chromium" in 1. The directory order counts only when the same name is in both, as in the
    // last case.
    std::vector<std::string> installed;
    std::string want;
  } cases[] = {
      {{"2/dorvanel", "1/chromium"}, "2/dorvanel"},
      {{"2/tavrel-kestor", "1/tavrel-kestor-stable"}, "2/tavrel-kestor"},
      {{"1/tavrel-kestor-beta", "1/tavrel-kestor-stable"}, "1/tavrel-kestor-stable"},
      {{"2/dorvanel-browser", "1/tavrel-kestor-beta"}, "1/tavrel-kestor-beta"},
      {{"1/dorvanel", "1/dorvanel-browser"}, "1/dorvanel-browser"},
      {{"1/chromium-browser", "2/chromium"}, "2/chromium"},
      {{"1/chromium-browser"}, "1/chromium-browser"},
      {{"1/tavrel-kestor", "2/tavrel-kestor"}, "1/tavrel-kestor"},
  };
  ScopedEnv kestor("KESTOR_PATH", "");  // empty counts as unset
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Both directories are rebuilt for each case, or a higher-ranked name from an earlier one
    // would win. An Error converts to true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(os::RemoveAll(Path("1")));
    ASSERT_FALSE(os::RemoveAll(Path("2")));
    ASSERT_EQ(mkdir(Path("1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("2").c_str(), 0755), 0);
    for (const std::string& f : c.installed) WriteScript(Path(f), "");
    // PATH holds nothing but the two directories, so a browser installed on the machine cannot be
    // found.
    ScopedEnv path("PATH", Path("1") + ":" + Path("2"));
    EXPECT_EQ(getKestorExecutablePath(), Path(c.want));
  }
}

TEST_F(LocatorTest, FallsBackToFixedPathThenBareName) {
  ScopedEnv kestor("KESTOR_PATH", std::nullopt);
  // "tmp" is empty, so the search finds no candidate and reaches the fallbacks.
  ScopedEnv path("PATH", Path("tmp"));
  // The fixed path is absolute and cannot be redirected into the test directory, so the expected
  // result depends on the machine.
  const char* want =
      os::Exists("/usr/bin/tavrel-kestor") ? "/usr/bin/tavrel-kestor" : "tavrel-kestor";
  EXPECT_EQ(getKestorExecutablePath(), want);
}

TEST_F(LauncherTest, PassesTheSwitchesInOrderAndAsksTheFirstCallOnThePipe) {
  // The fake keeps the first call's bytes (with their NUL) before it answers.
  UseFakeKestor("dd bs=1 count=39 <&3 2>/dev/null > " + Path("request") + "\n" + kAnswers);
  platform::Result<LaunchedKestor> kestor =
      launchPrivateHeadlessKestor(platform::Context::Background());
  ASSERT_TRUE(kestor.ok()) << kestor.error().Text();
  // The call is 38 bytes long and a NUL ends it on the pipe, which makes the 39 bytes that the
  // fake reads before answering.
  EXPECT_EQ(Read("request"), std::string(R"({"id":0,"method":"Browser.getVersion"})") + '\0');
  // The whole text is compared, so an added, missing or moved switch fails here. The sandbox
  // switch is expected only when the test runs as root.
  EXPECT_EQ(Read("argv"),
            "--headless=new\n"
            "--remote-debugging-pipe\n"
            "--user-data-dir=" +
                kestor->profile_dir() +
                "\n"
                "--no-first-run\n"
                "--no-default-browser-check\n"
                "--disable-background-timer-throttling\n"
                "--disable-backgrounding-occluded-windows\n"
                "--disable-renderer-backgrounding\n" +
                (geteuid() == 0 ? "--no-sandbox\n" : ""));
  EXPECT_NE(kestor->TakeConnection(), nullptr);
  EXPECT_EQ(kestor->TakeConnection(), nullptr);  // handed over once
}

TEST_F(LauncherTest, WaitsForTheAnswerPastOtherMessagesAndKeepsWhatFollows) {
  UseFakeKestor(
      "printf '{\"method\":\"Target.targetCreated\"}\\0{\"id\":7}\\0{\"id\":0,' >&4; sleep 0.25\n"
      "printf '\"result\":{}}\\0{\"after\":1}\\0' >&4\n"
      "exec sleep 100");
  // The answer arrives in two writes a quarter of a second apart, after an event and a reply with
  // another id. The launcher has to skip those two and put the split message together.
  platform::Result<LaunchedKestor> kestor =
      launchPrivateHeadlessKestor(platform::Context::Background());
  ASSERT_TRUE(kestor.ok()) << kestor.error().Text();
  std::unique_ptr<platform::MessageConn> conn = kestor->TakeConnection();
  // This message came in the same write as the end of the answer. It is lost if the launcher reads
  // from the pipe by other means than the connection it hands over.
  platform::Result<std::string> next = conn->Read();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(*next, R"({"after":1})");
}

TEST_F(LauncherTest, ProfileDirectoryIsPrivateUniqueAndRemovedAfterKill) {
  UseFakeKestor(kAnswers);
  // Both browsers run at once under the same TMPDIR, so the names of their profiles must differ.
  platform::Result<LaunchedKestor> a = launchPrivateHeadlessKestor(platform::Context::Background());
  platform::Result<LaunchedKestor> b = launchPrivateHeadlessKestor(platform::Context::Background());
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_NE(a->profile_dir(), b->profile_dir());
  // Pointers, because a LaunchedKestor can be moved but not copied.
  for (const LaunchedKestor* k : {&*a, &*b}) {
    SCOPED_TRACE(k->profile_dir());
    EXPECT_THAT(k->profile_dir(), StartsWith(Path("tmp/ovk_encoder.")));
    struct stat st;
    // lstat does not follow links, so a symbolic link in place of the directory would fail the
    // check below.
    ASSERT_EQ(lstat(k->profile_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  const pid_t pid = a->pid();
  // Copied, because Kill empties the path that profile_dir() refers to.
  const std::string profile = a->profile_dir();
  EXPECT_FALSE(ProcessGone(pid));
  EXPECT_FALSE(a->Kill());
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(os::Exists(profile));
  EXPECT_EQ(a->pid(), -1);
  // With the browser and the profile already gone, a second Kill has nothing to do and succeeds.
  EXPECT_FALSE(a->Kill());
  // Killing one browser must leave the other running, as each has its own process group.
  EXPECT_FALSE(ProcessGone(b->pid()));
}

TEST_F(LauncherTest, DestroyingTheHandleKillsAndCleansUp) {
  UseFakeKestor(kAnswers);
  // Declared outside the block, so that it can be checked after the handle is destroyed.
  pid_t pid;
  {
    platform::Result<LaunchedKestor> kestor =
        launchPrivateHeadlessKestor(platform::Context::Background());
    ASSERT_TRUE(kestor.ok()) << kestor.error().Text();
    pid = kestor->pid();
  }
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_THAT(List("tmp"), IsEmpty());
}

TEST_F(LauncherTest, TimesOutAndKillsBrowserThatNeverAnswers) {
  UseFakeKestor("exec sleep 100");
  // Takes the full default wait, 40 polls of 100 ms, about 4 s.
  platform::Result<LaunchedKestor> kestor =
      launchPrivateHeadlessKestor(platform::Context::Background());
  EXPECT_EQ(kestor.error().Text(), "timeout waiting for private Kestor to start");
  // The fake execs sleep, so the id it recorded as a shell is still the id of the process to
  // check.
  const pid_t pid = std::stoi(Read("pid"));
  EXPECT_TRUE(ProcessGone(pid));
  // waitpid would give 0 for a child still running and the child's id for one that ended unreaped;
  // -1 means that it is no longer a child.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_THAT(List("tmp"), IsEmpty());
}

TEST_F(LauncherTest, StartFailureLeavesNothingBehind) {
  UseFakeKestor(kAnswers);
  // Replaces only KESTOR_PATH; TMPDIR still points at "tmp", where the check below looks.
  ScopedEnv missing("KESTOR_PATH", Path("missing"));
  EXPECT_EQ(launchPrivateHeadlessKestor(platform::Context::Background()).error().Text(),
            "start " + Path("missing") + ": No such file or directory");
  // The profile is made before the executable is started, so an empty directory shows that the
  // failure removed it again.
  EXPECT_THAT(List("tmp"), IsEmpty());
}

TEST_F(LauncherTest, BareNameNotOnPathFailsToStart) {
  // With a file at the fixed path the locator would return that instead of the bare name, and the
  // launch might start a real browser.
  if (os::Exists("/usr/bin/tavrel-kestor")) GTEST_SKIP() << "/usr/bin/tavrel-kestor exists";
  UseFakeKestor(kAnswers);
  ScopedEnv unset("KESTOR_PATH", std::nullopt);
  ScopedEnv path("PATH", Path("tmp"));
  // The locator returns the bare name without an error, so this failure comes from starting the
  // process.
  EXPECT_EQ(launchPrivateHeadlessKestor(platform::Context::Background()).error().Text(),
            "\"tavrel-kestor\": executable file not found in PATH");
  EXPECT_THAT(List("tmp"), IsEmpty());
}

TEST_F(LauncherTest, EmptyTmpdirMeansTmp) {
  UseFakeKestor(kAnswers);
  // Overrides the "tmp" set by UseFakeKestor for the rest of the test.
  ScopedEnv empty("TMPDIR", "");
  platform::Result<LaunchedKestor> kestor =
      launchPrivateHeadlessKestor(platform::Context::Background());
  ASSERT_TRUE(kestor.ok()) << kestor.error().Text();
  const std::string profile = kestor->profile_dir();
  EXPECT_THAT(profile, StartsWith("/tmp/ovk_encoder."));
  // The profile is outside "tmp" here, so its removal is checked by its own path rather than by
  // listing.
  EXPECT_FALSE(kestor->Kill());
  EXPECT_FALSE(os::Exists(profile));
}

TEST_F(LauncherTest, ABrowserThatEndsOrClosesItsPipeEarlyIsNoticedAtOnce) {
  // The first fake writes seven lines to standard error and the message quotes the last five, 3 to
  // 7; the line on standard output must not appear. The second closes descriptors 3 and 4 but
  // lives on, so the launcher first waits 500 ms for an exit status, which is why its limit is
  // higher. Both limits are below the default wait of 4 s, so running into the timeout would fail.
  const struct {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;  // the waiting after a closed pipe for an exit included
    std::string want;
  } cases[] = {
      {"exits, with its exit and last lines",
       "for i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; done\n"
       "echo not on stderr\n"
       "exit 3",
       std::chrono::seconds(1),
       "private Kestor exited before announcing itself: exit status 3; its standard error "
       "ended with \"line 3\\nline 4\\nline 5\\nline 6\\nline 7\""},
      {"closes its pipe and runs on", "echo 'no pipe here' >&2\nexec 3<&- 4>&-\nexec sleep 100",
       std::chrono::seconds(2),
       "private Kestor closed its debugging pipe before answering; its standard error ended "
       "with \"no pipe here\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseFakeKestor(c.body);
    const auto start = std::chrono::steady_clock::now();
    platform::Result<LaunchedKestor> kestor =
        launchPrivateHeadlessKestor(platform::Context::Background());
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit);
    EXPECT_EQ(kestor.error().Text(), c.want);
    // The second fake is still alive when its pipe ends, so this shows that the launcher killed
    // it.
    EXPECT_TRUE(ProcessGone(std::stoi(Read("pid"))));
    EXPECT_THAT(List("tmp"), IsEmpty());
  }
}

TEST_F(LauncherTest, CancellationEndsTheWaitAndKillsTheBrowser) {
  UseFakeKestor("exec sleep 100");
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Uses cancel by reference, so it must be declared after it: the jthread joins in its
  // destructor, before cancel is destroyed.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  platform::Result<LaunchedKestor> kestor = launchPrivateHeadlessKestor(ctx);
  // The cancellation comes after 300 ms. Staying under 1 s shows that it ended the wait rather
  // than the default timeout of 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(kestor.error().Text(), "wait for private Kestor to start: context canceled");
  EXPECT_TRUE(ProcessGone(std::stoi(Read("pid"))));
  EXPECT_THAT(List("tmp"), IsEmpty());
}

TEST_F(LauncherTest, TheWaitIsTheCallersToChoose) {
  UseFakeKestor("exec sleep 100");
  const auto start = std::chrono::steady_clock::now();
  platform::Result<LaunchedKestor> kestor = launchPrivateHeadlessKestor(
      platform::Context::Background(), {.polls = 3, .interval = std::chrono::milliseconds(20)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(kestor.error().Text(), "timeout waiting for private Kestor to start");
  // Three polls of 20 ms have to run in full, as the browser neither answers nor ends. The upper
  // limit shows that the default wait was not used.
  EXPECT_GE(took, std::chrono::milliseconds(60));
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(LauncherTest, AForkingBrowserIsKilledWithItsWholeGroupAndItsTemporaryDirectory) {
  // Like a wrapper script that forks the browser, which makes a temporary directory of its own
  // and links its socket there from the profile, and a temporary file.
  UseFakeKestor("echo \"$TMPDIR\" > " + Path("browser_tmpdir") +
                "\n"
                "sock=$(mktemp -d \"$TMPDIR/org.chromium.Chromium.XXXXXX\")\n"
                ": > \"$sock/SingletonSocket\"\n"
                "ln -s \"$sock/SingletonSocket\" \"$profile/SingletonSocket\"\n"
                "mktemp \"$TMPDIR/.org.chromium.Chromium.XXXXXX\" >/dev/null\n"
                "sleep 100 &\n"
                "echo $! > " +
                Path("helper") + "\n" + kAnswers);
  platform::Result<LaunchedKestor> kestor =
      launchPrivateHeadlessKestor(platform::Context::Background());
  ASSERT_TRUE(kestor.ok()) << kestor.error().Text();
  // The browser leads its own group, so its process id is also the id of the group.
  const pid_t group = kestor->pid();
  // The fake writes this file before it answers, so it is complete once the launch returns.
  const pid_t helper = std::stoi(Read("helper"));
  EXPECT_EQ(getpgid(helper), group);
  // The browser's TMPDIR is a private directory of its own in the profile, with a short name.
  const std::string browserTmp = kestor->profile_dir() + "/t";
  EXPECT_EQ(Read("browser_tmpdir"), browserTmp + "\n");
  struct stat st;
  ASSERT_EQ(lstat(browserTmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // One entry only: the directory and file that the fake made through its TMPDIR are inside the
  // profile, not beside it.
  EXPECT_THAT(List("tmp"), ::testing::ElementsAre(StartsWith("ovk_encoder.")));
  // Kill signals the whole group but reaps only the browser. The helper is the fake's child, not
  // this process's, so the test polls until the group is empty.
  EXPECT_FALSE(kestor->Kill());
  // Up to 5 s: a loaded machine may take longer than a second.
  for (int i = 0; i < 500 && !RunningInGroup(group).empty(); ++i) usleep(10'000);
  EXPECT_THAT(RunningInGroup(group), IsEmpty());
  EXPECT_THAT(List("tmp"), IsEmpty());
}

TEST_F(LauncherTest, TheBrowsersStandardErrorGoesIntoTheProfile) {
  UseFakeKestor("echo complaint >&2\n" + std::string(kAnswers));
  platform::Result<LaunchedKestor> kestor =
      launchPrivateHeadlessKestor(platform::Context::Background());
  ASSERT_TRUE(kestor.ok()) << kestor.error().Text();
  // Read while the handle is alive, because the file is removed together with the profile. The
  // fake writes the line before it answers, so it is already there.
  platform::Result<std::string> errors =
      os::ReadFile(kestor->profile_dir() + "/" + kKestorStderrFile);
  ASSERT_TRUE(errors.ok()) << errors.error().Text();
  EXPECT_EQ(*errors, "complaint\n");
}

}  // namespace
}  // namespace tavrel::encoder::browser
