/*
 * Builds the command line of a headless browser and reads back the address that it announces. The
 * two meet at the port: the switches ask for port 0, so the real one is known only from the
 * announced content, which ParseActivePort turns into an ActivePort for URL to build addresses
 * from.
 */
#include "platform/vxr/launch.h"

#include <unistd.h>

#include "platform/text/format.h"
#include "platform/text/port.h"
#include "platform/text/strings.h"

namespace tavrel::platform::vxr {

std::vector<std::string> HeadlessSwitches(std::string_view profileDir,
                                          DebuggingTransport transport) {
  std::vector<std::string> switches = {
      "--headless=new",
      transport == DebuggingTransport::kPipe ? "--remote-debugging-pipe"
                                             : "--remote-debugging-port=0",
      "--user-data-dir=" + std::string(profileDir),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
  if (geteuid() == 0) switches.push_back("--no-sandbox");
  return switches;
}

std::string ActivePort::URL(std::string_view path) const {
  // The path is appended as it stands, so it has to bring its own leading slash.
  return Sprintf("ws://127.0.0.1:%s%s", port, path);
}

std::optional<ActivePort> ParseActivePort(std::string_view content) {
  const size_t newline = content.find('\n');
  // Without a line end the port may be cut short, as 92 of 9222.
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view port = text::TrimSpace(content.substr(0, newline));
  const std::string_view rest = content.substr(newline + 1);
  // The second line needs no line end: find then gives npos and substr takes all the rest.
  // Trimming also removes the "\r" of "\r\n" line ends.
  const std::string_view path = text::TrimSpace(rest.substr(0, rest.find('\n')));
  if (!IsPort(port) || path.empty()) return std::nullopt;
  return ActivePort{std::string(port), std::string(path)};
}

}  // namespace tavrel::platform::vxr
