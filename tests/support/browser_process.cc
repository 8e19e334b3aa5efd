#include "tests/support/browser_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <thread>
#include <vector>

#include "platform/sync/chan.h"
#include "platform/text/format.h"
#include "platform/transport/pipe_conn.h"

namespace tavrel::testsupport {

namespace {

using platform::Error;

constexpr std::string_view kChromium = "/usr/bin/chromium";
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// The browser's own child processes may write into the profile for a moment after it is killed.
constexpr int kRemoveAttempts = 50;

struct Address {
  uint16_t port = 0;
  std::string path;
};

// The address in the content of DevToolsActivePort: the port, a line feed, the path. False
// while the file is incomplete.
bool parseActivePort(std::string_view content, Address& address) {
  const size_t newline = content.find('\n');
  if (newline == std::string_view::npos) return false;
  const std::string_view port = content.substr(0, newline);
  std::string_view path = content.substr(newline + 1);
  if (const size_t end = path.find('\n'); end != std::string_view::npos) path = path.substr(0, end);
  auto [end, ec] = std::from_chars(port.begin(), port.end(), address.port);
  if (ec != std::errc() || end != port.end() || address.port == 0 || !path.starts_with('/')) {
    return false;
  }
  address.path = path;
  return true;
}

}  // namespace

platform::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::Start(
    std::chrono::milliseconds timeout) {
  return start(timeout, /*with_pipe=*/false);
}

platform::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::StartWithPipe(
    std::chrono::milliseconds timeout) {
  return start(timeout, /*with_pipe=*/true);
}

platform::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(
    std::chrono::milliseconds timeout, bool with_pipe) {
  auto profile =
      platform::os::TempDir::Make(platform::os::DefaultTempDir(), "tavrel-chromium-");
  if (!profile.ok()) return profile.error();
  std::vector<std::string> args = {
      "--headless=new",
      "--remote-debugging-port=0",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + profile->path(),
  };
  // Chromium does not start as root with its sandbox.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  platform::os::StartOptions options;
  std::unique_ptr<platform::MessageConn> pipe;
  if (with_pipe) {
    platform::Result<platform::PipePair> pair = platform::NewPipePair();
    if (!pair.ok()) return pair.error();
    args.insert(args.begin() + 1, "--remote-debugging-pipe");
    options.inherited_fds = {pair->peer_read_fd, pair->peer_write_fd};
    pipe = platform::NewPipeConn(pair->read_fd, pair->write_fd);
  }
  auto child = platform::os::StartProcess(kChromium, args, options);
  for (int fd : options.inherited_fds) close(fd);
  if (!child.ok()) return child.error();
  std::unique_ptr<BrowserProcess> browser(
      new BrowserProcess(std::move(profile).value(), std::move(child).value()));
  browser->pipe_ = std::move(pipe);
  if (Error err = browser->waitForAddress(timeout)) return err;
  return browser;
}

BrowserProcess::~BrowserProcess() {
  static_cast<void>(child_.Kill());
  static_cast<void>(child_.Wait());
  for (int i = 1; i < kRemoveAttempts && profile_.Remove(); ++i) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string BrowserProcess::URL(std::string_view path) const {
  return platform::Sprintf("ws://127.0.0.1:%d%s", port_, path);
}

Error BrowserProcess::waitForAddress(std::chrono::milliseconds timeout) {
  const std::string file = profile_.path() + "/DevToolsActivePort";
  const auto deadline = platform::Clock::now() + timeout;
  for (;;) {
    Address address;
    if (platform::os::Exists(file)) {
      auto content = platform::os::ReadFile(file);
      if (content.ok() && parseActivePort(*content, address)) {
        port_ = address.port;
        browser_url_ = URL(address.path);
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
  return waitid(P_PID, child_.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace tavrel::testsupport
