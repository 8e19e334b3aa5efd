// A real Chromium for tests that need the browser: /usr/bin/chromium, started with the program's
// own headless switches, a fresh temporary profile and a debugging port of its own choosing.
//
// Destroying a BrowserProcess kills and reaps the browser and removes its profile. Used by one
// thread at a time.
#ifndef TAVREL_TESTS_SUPPORT_BROWSER_PROCESS_H_
#define TAVREL_TESTS_SUPPORT_BROWSER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/os/file.h"
#include "platform/os/process.h"
#include "platform/transport/message_conn.h"
#include "platform/vxr/launch.h"

namespace tavrel::testsupport {

class BrowserProcess {
 public:
  // Starts the browser and waits up to timeout until it has written its debugging address.
  [[nodiscard]] static platform::Result<std::unique_ptr<BrowserProcess>> Start(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // As Start, with the debugging pipe on the browser's descriptors 3 and 4 as well, so that one
  // browser can be driven over both (see TakePipe).
  [[nodiscard]] static platform::Result<std::unique_ptr<BrowserProcess>> StartWithPipe(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // As Start, the browser running as the user user (through setpriv, with the profile as its
  // home); the caller must be root.
  [[nodiscard]] static platform::Result<std::unique_ptr<BrowserProcess>> StartAs(
      uid_t user, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // The browser-level debugging address, "ws://127.0.0.1:<port>/devtools/browser/<id>".
  const std::string& BrowserURL() const { return browser_url_; }
  // "ws://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;
  // The debugging pipe of a browser started with StartWithPipe, handed over once; null
  // otherwise.
  std::unique_ptr<platform::MessageConn> TakePipe() { return std::move(pipe_); }

 private:
  BrowserProcess(platform::os::TempDir profile, platform::os::Child child)
      : profile_(std::move(profile)), child_(std::move(child)) {}

  static platform::Result<std::unique_ptr<BrowserProcess>> start(std::chrono::milliseconds timeout,
                                                                 bool with_pipe,
                                                                 std::optional<uid_t> user);
  platform::Error waitForAddress(std::chrono::milliseconds timeout);
  bool exited() const;

  platform::os::TempDir profile_;  // declared before child_, so removed after the browser ends
  platform::os::Child child_;
  platform::vxr::ActivePort active_port_;
  std::string browser_url_;
  std::unique_ptr<platform::MessageConn> pipe_;
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_BROWSER_PROCESS_H_
