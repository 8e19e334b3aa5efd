// Finding the browser executable and starting a private headless browser.
//
// The launcher starts the browser with a profile directory of its own and in a process group of
// its own, with its debugging connection on a pipe (its descriptors 3 and 4) rather than a TCP
// port that every local user could reach, waits for the browser to answer a first call there,
// and hands back the connection together with a handle that kills the browser's process group
// and removes the profile, which also holds the browser's own temporary directory (its TMPDIR). A
// watchdog process does the same if this process ends without it (killed, or ended by a second
// termination signal). The browser's standard error goes into a file in the profile, for the
// error of a browser that ends before answering. The functions are safe to call from any thread
// (they read the environment, so not while another thread changes it); a LaunchedKestor is used by
// one thread at a time.
#ifndef TAVREL_ENCODER_BROWSER_LAUNCHER_H_
#define TAVREL_ENCODER_BROWSER_LAUNCHER_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/os/file.h"
#include "platform/os/process.h"
#include "platform/os/watchdog.h"
#include "platform/sync/context.h"
#include "platform/transport/message_conn.h"

namespace tavrel::encoder::browser {

// The longest temporary directory the browser works in: it makes its singleton socket in a
// directory of its own there, and with a longer one the socket's path is too long, so it exits
// at once.
inline constexpr size_t kMaxTempDirLength = 41;

// The browser names looked up on PATH, in this order.
std::span<const char* const> KnownBrowserNames();
// The path tried when none of them is on PATH.
inline constexpr char kFixedBrowserPath[] = "/usr/bin/tavrel-kestor";

// The browser executable to start: KESTOR_PATH when set and non-empty (unchecked), else the first
// of KnownBrowserNames() found on PATH, else kFixedBrowserPath when anything exists there, else
// the bare name "tavrel-kestor". Never empty.
std::string getKestorExecutablePath();

// A browser started by launchPrivateHeadlessKestor. Kill, or destroying the handle, kills the
// browser's process group (SIGKILL), reaps the browser and then removes its profile directory,
// with the browser's temporary directory in it.
class LaunchedKestor {
 public:
  LaunchedKestor(std::unique_ptr<platform::MessageConn> conn, platform::os::TempDir profile,
                 platform::os::Watchdog watchdog, platform::os::Child child)
      : conn_(std::move(conn)),
        profile_(std::move(profile)),
        watchdog_(std::move(watchdog)),
        child_(std::move(child)) {}
  LaunchedKestor(LaunchedKestor&&) = default;
  LaunchedKestor& operator=(LaunchedKestor&&) = delete;  // would drop the profile first
  ~LaunchedKestor() { (void)Kill(); }

  // The browser's debugging connection, a pipe, handed over once; null afterwards.
  std::unique_ptr<platform::MessageConn> TakeConnection() { return std::move(conn_); }
  // The browser's process id, which is also its process group's; -1 once it is killed.
  pid_t pid() const { return child_.pid(); }
  // The profile directory; empty once it is removed.
  const std::string& profile_dir() const { return profile_.path(); }

  // Kills the browser's process group and reaps the browser, then removes the profile directory
  // (the watchdog does, retrying for up to two seconds while the browser's helper processes end).
  // Later calls only retry a removal that failed. Fails when the profile cannot be removed.
  [[nodiscard]] platform::Error Kill();

 private:
  // Destroyed in reverse order: the browser is killed, the watchdog removes the directories.
  std::unique_ptr<platform::MessageConn> conn_;
  platform::os::TempDir profile_;
  platform::os::Watchdog watchdog_;
  platform::os::Child child_;
};

// How long the launcher waits for the browser's first answer: polls times interval, watching the
// browser every interval.
struct LaunchWait {
  int polls = 40;
  std::chrono::milliseconds interval{100};
};

// The file in the profile directory that receives the browser's standard error.
inline constexpr char kKestorStderrFile[] = "kestor-stderr.log";
// The number of lines of that file that the error of a browser that ended early quotes.
inline constexpr int kStderrTailLines = 5;

// How far a launch that failed got, for telling the person running the program what failed.
struct LaunchFailure {
  enum class Step {
    kProfile,  // making the profile directory, the watchdog or the pipe
    kStart,    // starting the executable
    kAnswer,   // waiting for the browser's first answer
  };
  Step step = Step::kProfile;
  std::string tempDir{};     // where the profile directory is made
  std::string executable{};  // the browser started or tried
  std::string ended{};       // kAnswer: how the browser ended ("exit status 1"); empty if it runs
  std::string lastLine{};    // kAnswer: the last line of its standard error; empty if none
};

// Starts a private headless browser: makes a new profile directory (mode 0700) in the temporary
// directory (TMPDIR, or "/tmp"), starts the watchdog, makes the browser's temporary directory in
// the profile, starts executable (getKestorExecutablePath() when empty) with the launch switches,
// that directory as its TMPDIR, in a process group of its own and a debugging pipe on its
// descriptors 3 and 4, sends Browser.getVersion there and waits for the answer (see LaunchWait),
// watching the browser and ctx meanwhile. Fails with the directory's, the pipe's, the watchdog's or
// the start's error; with "wait for private Kestor to start: " and ctx's error when ctx ends first;
// with "private Kestor exited before announcing itself: <exit status N, or signal N (SIGNAME)>; its
// standard error ended with \"<its last kStderrTailLines lines>\"" when the browser ends first;
// with "private Kestor closed its debugging pipe before answering; its standard error ended
// with \"...\"" when it closes the pipe but runs on; or with "timeout waiting for private Kestor
// to start".
// On failure the browser is killed and nothing is left behind. failure, when given, is told how
// far the launch got.
[[nodiscard]] platform::Result<LaunchedKestor> launchPrivateHeadlessKestor(
    const platform::Context& ctx, const LaunchWait& wait = {}, const std::string& executable = "",
    LaunchFailure* failure = nullptr);

}  // namespace tavrel::encoder::browser

#endif  // TAVREL_ENCODER_BROWSER_LAUNCHER_H_
