#include "encoder/launcher.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/text/format.h"

namespace tavrel::encoder {

namespace {

namespace os = platform::os;
using platform::Error;
using platform::Result;

// Looked up on PATH in this order; the last two are the names distributions give the browser.
constexpr const char* kCandidates[] = {
    "tavrel-kestor", "tavrel-kestor-stable", "tavrel-kestor-beta", "dorvanel-browser", "dorvanel",
    "chromium",      "chromium-browser",
};
constexpr char kFixedPath[] = "/usr/bin/tavrel-kestor";
constexpr char kBareName[] = "tavrel-kestor";
constexpr char kProfilePrefix[] = "ovk_encoder_kestor_profile.";
constexpr char kPortFileName[] = "DevToolsActivePort";
// The browser's link to its singleton socket, which lies in a directory of its own in the
// temporary directory ("org.chromium.Chromium.XXXXXX"). That directory stays behind when the
// browser is killed.
constexpr char kSingletonSocketLink[] = "SingletonSocket";
constexpr char kBrowserTempPrefix[] = "org.chromium.Chromium.";

std::vector<std::string> kestorSwitches(const std::string& profile_dir) {
  std::vector<std::string> switches = {
      "--headless=new",
      "--remote-debugging-port=0",
      "--user-data-dir=" + profile_dir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
  // The browser refuses to run as root with its sandbox.
  if (geteuid() == 0) switches.push_back("--no-sandbox");
  return switches;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) + 1 - begin);
}

// The last count lines of text, without the line feed that ends the last one.
std::string_view lastLines(std::string_view text, int count) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  size_t begin = text.size();
  for (; count > 0 && begin > 0; --count) {
    const size_t newline = text.rfind('\n', begin - 1);
    begin = newline == std::string_view::npos ? 0 : newline;
  }
  if (begin < text.size() && text[begin] == '\n') ++begin;
  return text.substr(begin);
}

// The names of the browsers' temporary directories in tmp, sorted.
std::vector<std::string> browserTempDirs(const std::string& tmp) {
  std::vector<std::string> dirs;
  if (Result<std::vector<std::string>> names = os::ReadDirNames(tmp); names.ok()) {
    for (std::string& name : *names) {
      if (name.starts_with(kBrowserTempPrefix)) dirs.push_back(std::move(name));
    }
  }
  std::ranges::sort(dirs);
  return dirs;
}

// A browser that ends before it has made its singleton socket (as one whose socket path would be
// too long does) leaves its temporary directory behind empty, and without the link that the
// watchdog follows: removes the empty ones that are not in before. A directory that holds a
// running browser's socket is never empty.
void removeEmptyTempDirsSince(const std::string& tmp, const std::vector<std::string>& before) {
  for (const std::string& name : browserTempDirs(tmp)) {
    if (!std::ranges::binary_search(before, name)) (void)os::RemoveEmptyDir(tmp + "/" + name);
  }
}

}  // namespace

std::string getKestorExecutablePath() {
  if (const char* path = std::getenv("KESTOR_PATH"); path != nullptr && *path != '\0') {
    return path;
  }
  for (const char* name : kCandidates) {
    if (Result<std::string> path = os::LookPath(name); path.ok()) return *path;
  }
  return os::Exists(kFixedPath) ? kFixedPath : kBareName;
}

Error LaunchedKestor::Kill() {
  child_ = os::Child();  // kills the browser's process group and reaps the browser
  // The watchdog removes the browser's temporary directory and the profile.
  Error finished = watchdog_.Finish();
  if (Error err = profile_.Remove()) return err;
  return finished;
}

std::optional<std::string> devToolsAddress(std::string_view port_file) {
  const size_t newline = port_file.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view port = trimSpace(port_file.substr(0, newline));
  const std::string_view rest = port_file.substr(newline + 1);
  const std::string_view path = trimSpace(rest.substr(0, rest.find('\n')));
  if (port.empty() || path.empty()) return std::nullopt;
  return platform::Sprintf("ws://127.0.0.1:%s%s", port, path);
}

Result<LaunchedKestor> launchPrivateHeadlessKestor(const platform::Context& ctx,
                                                   const LaunchWait& wait) {
  const std::string tmp = os::DefaultTempDir();
  Result<os::TempDir> profile = os::TempDir::Make(tmp, kProfilePrefix);
  if (!profile.ok()) return profile.error();
  const std::string& dir = profile->path();
  Result<os::Watchdog> watchdog = os::Watchdog::Start(
      {.remove = {dir}, .linked = {{.link = dir + "/" + kSingletonSocketLink, .parent = tmp}}});
  if (!watchdog.ok()) return watchdog.error();
  const std::string stderr_file = dir + "/" + kKestorStderrFile;
  const std::vector<std::string> temp_dirs_before = browserTempDirs(tmp);
  Result<os::Child> child =
      os::StartProcess(getKestorExecutablePath(), kestorSwitches(dir),
                       {.own_process_group = true, .stderr_path = stderr_file});
  if (!child.ok()) return child.error();
  // Every failure from here on kills the browser's group and then removes its temporary
  // directory; the profile goes when the watchdog and profile go out of scope, in that order.
  auto fail = [&](Error err) {
    *child = os::Child();
    removeEmptyTempDirsSince(tmp, temp_dirs_before);
    return err;
  };
  if (Error err = watchdog->Guard(child->process_group())) return fail(err);
  const std::string port_file = dir + "/" + kPortFileName;
  for (int i = 0; i < wait.polls; ++i) {
    if (platform::WaitAny({&ctx.Done()}, platform::Clock::now() + wait.interval) == 0) {
      return fail(ctx.Err().Wrap("wait for private Kestor to start"));
    }
    if (Result<std::string> content = os::ReadFile(port_file); content.ok()) {
      if (std::optional<std::string> address = devToolsAddress(*content)) {
        return LaunchedKestor(std::move(*address), std::move(*profile), std::move(*watchdog),
                              std::move(*child));
      }
    }
    if (std::optional<int> status = child->Ended()) {
      Result<std::string> errors = os::ReadFile(stderr_file);
      return fail(Error::New(platform::Sprintf(
          "private Kestor exited before announcing itself: %s; its standard error ended with %q",
          os::DescribeWaitStatus(*status),
          lastLines(errors.ok() ? *errors : "", kStderrTailLines))));
    }
  }
  return fail(Error::New("timeout waiting for private Kestor to start"));
}

}  // namespace tavrel::encoder
