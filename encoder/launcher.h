// Finding the browser executable and starting a private headless browser.
//
// The launcher starts the browser with a profile directory of its own, waits for the browser to
// publish its debugging port there, and hands back the browser-level WebSocket address together
// with a handle that kills the browser and removes the directory. The functions are safe to call
// from any thread (they read the environment, so not while another thread changes it); a
// LaunchedKestor is used by one thread at a time.
#ifndef TAVREL_ENCODER_LAUNCHER_H_
#define TAVREL_ENCODER_LAUNCHER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/os/file.h"
#include "platform/os/process.h"

namespace tavrel::encoder {

// The browser executable to start: KESTOR_PATH when set and non-empty (unchecked), else the first
// of the known browser names found on PATH, else "/usr/bin/tavrel-kestor" when anything exists
// there, else the bare name "tavrel-kestor". Never empty.
std::string getKestorExecutablePath();

// A browser started by launchPrivateHeadlessKestor. Kill, or destroying the handle, kills the
// browser (SIGKILL), reaps it and then removes its profile directory.
class LaunchedKestor {
 public:
  LaunchedKestor(std::string address, platform::os::TempDir profile,
                 platform::os::Child child)
      : address_(std::move(address)), profile_(std::move(profile)), child_(std::move(child)) {}
  LaunchedKestor(LaunchedKestor&&) = default;
  LaunchedKestor& operator=(LaunchedKestor&&) = delete;  // would drop the profile first
  ~LaunchedKestor() { (void)Kill(); }

  // The browser-level debugging address, "ws://127.0.0.1:<port><path>".
  const std::string& address() const { return address_; }
  // The browser's process id; -1 once it is killed.
  pid_t pid() const { return child_.pid(); }
  // The profile directory; empty once it is removed.
  const std::string& profile_dir() const { return profile_.path(); }

  // Kills and reaps the browser, then removes the profile directory, retrying for up to two
  // seconds while the browser's helper processes end. Later calls only retry a removal that
  // failed. Fails when the directory cannot be removed.
  [[nodiscard]] platform::Error Kill();

 private:
  std::string address_;
  platform::os::TempDir profile_;  // declared before child_, so destroyed after it
  platform::os::Child child_;
};

// Starts a private headless browser: makes a new profile directory (mode 0700) in the temporary
// directory (TMPDIR, or "/tmp"), starts getKestorExecutablePath() with the launch switches and
// polls the browser's DevToolsActivePort file 40 times, 100 ms apart. Fails with the directory's
// or the start's error, or with "timeout waiting for private Kestor to start" after killing the
// browser; on failure nothing is left behind.
[[nodiscard]] platform::Result<LaunchedKestor> launchPrivateHeadlessKestor();

// The browser address that a DevToolsActivePort file's content announces: the port on its first
// line (decimal digits, 1 to 65535) and the path on its second, each trimmed of white space;
// nullopt while either is missing or the port is not a port.
std::optional<std::string> devToolsAddress(std::string_view port_file);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_LAUNCHER_H_
