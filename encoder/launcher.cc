#include "encoder/launcher.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/vxr/launch.h"

namespace tavrel::encoder {

namespace {

namespace os = platform::os;
namespace vxr = platform::vxr;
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
constexpr int kPortFilePolls = 40;
constexpr std::chrono::milliseconds kPollInterval(100);
constexpr int kRemoveAttempts = 40;
constexpr std::chrono::milliseconds kRemoveRetryInterval(50);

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

Result<LaunchedKestor> launchPrivateHeadlessKestor() {
  Result<os::TempDir> profile = os::TempDir::Make(os::DefaultTempDir(), kProfilePrefix);
  if (!profile.ok()) return profile.error();
  Result<os::Child> child =
      os::StartProcess(getKestorExecutablePath(), vxr::HeadlessSwitches(profile->path()));
  if (!child.ok()) return child.error();
  const std::string port_file = profile->path() + "/" + std::string(vxr::kActivePortFile);
  for (int i = 0; i < kPortFilePolls; ++i) {
    std::this_thread::sleep_for(kPollInterval);
    Result<std::string> content = os::ReadFile(port_file);
    if (!content.ok()) continue;
    if (std::optional<vxr::ActivePort> port = vxr::ParseActivePort(*content)) {
      return LaunchedKestor(port->Address(), std::move(*profile), std::move(*child));
    }
  }
  // child, then profile, go out of scope here: the browser is killed and reaped, and then its
  // directory removed.
  return Error::New("timeout waiting for private Kestor to start");
}

}  // namespace tavrel::encoder
