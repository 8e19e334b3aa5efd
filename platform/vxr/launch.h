// What starting a browser for debugging takes: the switches of a private headless browser, and
// the debugging address that the browser announces in its profile directory once it listens.
//
// Pure functions, safe to call from any thread.
#ifndef TAVREL_PLATFORM_VXR_LAUNCH_H_
#define TAVREL_PLATFORM_VXR_LAUNCH_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform::vxr {

// The file in the profile directory in which the browser announces its debugging address.
inline constexpr std::string_view kActivePortFile = "DevToolsActivePort";

// Where a browser takes its debugging connection: on a TCP port of its choosing on 127.0.0.1,
// which every local user can reach, or on a pipe, its descriptors 3 (to the browser) and 4 (from
// it), which only the processes holding their other ends can use.
enum class DebuggingTransport { kPort, kPipe };

// The switches, in order, that start a headless browser on the profile directory profileDir,
// taking its debugging connection over transport, without first-run questions and without
// slowing down its timers and renderers in the background; with --no-sandbox when this process
// runs as root, where the browser refuses its sandbox.
std::vector<std::string> HeadlessSwitches(std::string_view profileDir,
                                          DebuggingTransport transport = DebuggingTransport::kPort);

// The debugging endpoint that the content of kActivePortFile announces.
struct ActivePort {
  std::string port;  // as written, e.g. "9222"
  std::string path;  // e.g. "/devtools/browser/<id>"

  // "ws://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;
  // The browser-level debugging address, URL(path).
  std::string Address() const { return URL(path); }
};

// The port on the content's first line (decimal digits, 1 to 65535: anything else would change the
// address dialled, as "80@evil.example" does) and the path on its second, each trimmed of white
// space; nullopt while either is missing (the browser may not have finished writing the file) or
// the port is not one.
std::optional<ActivePort> ParseActivePort(std::string_view content);

}  // namespace tavrel::platform::vxr

#endif  // TAVREL_PLATFORM_VXR_LAUNCH_H_
