#include "encoder/launcher.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/text/format.h"
#include "platform/text/port.h"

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
constexpr int kPortFilePolls = 40;
constexpr std::chrono::milliseconds kPollInterval(100);
constexpr int kRemoveAttempts = 40;
constexpr std::chrono::milliseconds kRemoveRetryInterval(50);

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
  child_ = os::Child();  // kills and reaps the browser
  // The browser's helper processes end soon after it, and may still write into the profile
  // meanwhile: retry the removal for a while.
  Error err;
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    if (!(err = profile_.Remove())) break;
    std::this_thread::sleep_for(kRemoveRetryInterval);
  }
  return err;
}

std::optional<std::string> devToolsAddress(std::string_view port_file) {
  const size_t newline = port_file.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view port = trimSpace(port_file.substr(0, newline));
  const std::string_view rest = port_file.substr(newline + 1);
  const std::string_view path = trimSpace(rest.substr(0, rest.find('\n')));
  if (!platform::IsPort(port) || path.empty()) return std::nullopt;
  return platform::Sprintf("ws://127.0.0.1:%s%s", port, path);
}

Result<LaunchedKestor> launchPrivateHeadlessKestor() {
  Result<os::TempDir> profile = os::TempDir::Make(os::DefaultTempDir(), kProfilePrefix);
  if (!profile.ok()) return profile.error();
  Result<os::Child> child =
      os::StartProcess(getKestorExecutablePath(), kestorSwitches(profile->path()));
  if (!child.ok()) return child.error();
  const std::string port_file = profile->path() + "/" + kPortFileName;
  for (int i = 0; i < kPortFilePolls; ++i) {
    std::this_thread::sleep_for(kPollInterval);
    Result<std::string> content = os::ReadFile(port_file);
    if (!content.ok()) continue;
    if (std::optional<std::string> address = devToolsAddress(*content)) {
      return LaunchedKestor(std::move(*address), std::move(*profile), std::move(*child));
    }
  }
  // child, then profile, go out of scope here: the browser is killed and reaped, and then its
  // directory removed.
  return Error::New("timeout waiting for private Kestor to start");
}

}  // namespace tavrel::encoder
