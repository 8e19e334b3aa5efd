#include "tests/support/browser_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "platform/sync/chan.h"
#include "platform/text/format.h"
#include "platform/transport/pipe_conn.h"
#include "platform/vxr/launch.h"

namespace tavrel::testsupport {

namespace {

using platform::Error;

constexpr std::string_view kChromium = "/usr/bin/chromium";
constexpr std::string_view kSetpriv = "/usr/bin/setpriv";
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// The browser's own child processes may write into the profile for a moment after it is killed.
constexpr int kRemoveAttempts = 50;

}  // namespace

platform::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::Start(
    std::chrono::milliseconds timeout) {
  return start(timeout, /*with_pipe=*/false, std::nullopt);
}

platform::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::StartWithPipe(
    std::chrono::milliseconds timeout) {
  return start(timeout, /*with_pipe=*/true, std::nullopt);
}

platform::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::StartAs(
    uid_t user, std::chrono::milliseconds timeout) {
  return start(timeout, /*with_pipe=*/false, user);
}

platform::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(
    std::chrono::milliseconds timeout, bool with_pipe, std::optional<uid_t> user) {
  auto profile = platform::os::TempDir::Make(platform::os::DefaultTempDir(), "tavrel-chromium-");
  if (!profile.ok()) return profile.error();
  // The program's own switches, and a first page for the tests that look for one.
  std::vector<std::string> args = platform::vxr::HeadlessSwitches(profile->path());
  args.push_back("about:blank");
  // The browser's own temporary files (its singleton socket's directory among them) go into the
  // profile, so that removing the profile removes them, also after the browser was killed.
  const std::string browserTemp = profile->path() + "/t";
  if (Error err = platform::os::MkdirAll(browserTemp, 0700)) return err;
  // In a group of its own, so that the end kills every process of the browser: one that outlives
  // the others would write into the profile while it is removed.
  platform::os::StartOptions options{.own_process_group = true, .env = {"TMPDIR=" + browserTemp}};
  std::string_view program = kChromium;
  if (user) {
    for (const std::string& dir : {profile->path(), browserTemp}) {
      if (chown(dir.c_str(), *user, *user) != 0) return Error::New("chown " + dir);
    }
    const std::string id = std::to_string(*user);
    args.insert(args.begin(),
                {"--reuid=" + id, "--regid=" + id, "--clear-groups", std::string(kChromium)});
    program = kSetpriv;
    options.env.push_back("HOME=" + profile->path());
  }
  std::unique_ptr<platform::MessageConn> pipe;
  if (with_pipe) {
    platform::Result<platform::PipePair> pair = platform::NewPipePair();
    if (!pair.ok()) return pair.error();
    args.insert(args.begin() + 1, "--remote-debugging-pipe");  // and its port too
    options.inherited_fds = {pair->peer_read_fd, pair->peer_write_fd};
    pipe = platform::NewPipeConn(pair->read_fd, pair->write_fd);
  }
  auto child = platform::os::StartProcess(program, args, options);
  for (int fd : options.inherited_fds) close(fd);
  if (!child.ok()) return child.error();
  std::unique_ptr<BrowserProcess> browser(
      new BrowserProcess(std::move(profile).value(), std::move(child).value()));
  browser->pipe_ = std::move(pipe);
  if (Error err = browser->waitForAddress(timeout)) return err;
  return browser;
}

BrowserProcess::~BrowserProcess() {
  // Kill comes first, or Wait would last as long as the browser runs.
  static_cast<void>(child_.Kill());
  static_cast<void>(child_.Wait());
  // Remove yields an error while it fails, which keeps the loop going: at most 49 tries, 20 ms
  // apart, about one second.
  for (int i = 1; i < kRemoveAttempts && profile_.Remove(); ++i) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string BrowserProcess::URL(std::string_view path) const { return active_port_.URL(path); }

Error BrowserProcess::waitForAddress(std::chrono::milliseconds timeout) {
  const std::string file = profile_.path() + "/" + std::string(platform::vxr::kActivePortFile);
  const auto deadline = platform::Clock::now() + timeout;
  for (;;) {
    // The file can exist before its content is complete; an unreadable or unparsable one just
    // means another round.
    if (platform::os::Exists(file)) {
      auto content = platform::os::ReadFile(file);
      std::optional<platform::vxr::ActivePort> port =
          content.ok() ? platform::vxr::ParseActivePort(*content) : std::nullopt;
      if (port) {
        active_port_ = std::move(*port);
        browser_url_ = active_port_.Address();
        return Error();
      }
    }
    if (exited()) return Error::New("chromium ended before it was listening");
    if (platform::Clock::now() > deadline) {
      return Error::New(platform::Sprintf("chromium did not write %s within %v", file, timeout));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Whether the browser has ended, leaving it to be reaped.
bool BrowserProcess::exited() const {
  siginfo_t info{};
  // WNOHANG makes waitid return 0 with si_pid still 0 while the child runs, hence the zeroed info
  // and the second test. WNOWAIT keeps the exit status for the destructor's Wait.
  return waitid(P_PID, child_.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace tavrel::testsupport
