/*
 * Compares the switches and the parsed address with literal values, without starting a browser.
 * The expected address is checked as a whole, so one comparison covers the port, the path and the
 * way they are joined.
 */
#include "platform/vxr/launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrel::platform::vxr {
namespace {

// The vectors are compared element by element, so the order counts. The space in the profile path
// shows that it stays one argument without quoting.
TEST(HeadlessSwitchesTest, NameTheProfileAndLeaveTheSandboxOnlyAsRoot) {
  std::vector<std::string> want = {
      "--headless=new",
      "--remote-debugging-port=0",
      "--user-data-dir=/tmp/p q",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
  if (geteuid() == 0) want.push_back("--no-sandbox");
  EXPECT_EQ(HeadlessSwitches("/tmp/p q"), want);
  EXPECT_EQ(HeadlessSwitches("/tmp/p q", DebuggingTransport::kPort), want);
  // The transport changes this one switch and leaves the others, and their order, alone.
  want[1] = "--remote-debugging-pipe";
  EXPECT_EQ(HeadlessSwitches("/tmp/p q", DebuggingTransport::kPipe), want);
}

// The refused ports would change the address or are out of range: a user part, a slash, a sign, 0
// and 65536. A blank second line is refused even when a path follows on the third.
TEST(ParseActivePortTest, NeedsPortAndPathLines) {
  const struct {
    std::string content;
    std::optional<std::string> want;  // the address
  } cases[] = {
      {"9222\n/devtools/browser/a", "ws://127.0.0.1:9222/devtools/browser/a"},
      {"9222\r\n/devtools/browser/a\r\n", "ws://127.0.0.1:9222/devtools/browser/a"},
      {" 9222 \n\t/p \nextra\n", "ws://127.0.0.1:9222/p"},
      {"", std::nullopt},
      {"9222", std::nullopt},
      {"9222\n", std::nullopt},
      {"9222\r\n \r\n/p\n", std::nullopt},
      {"\n/p\n", std::nullopt},
      {"80@evil.example\n/p\n", std::nullopt},
      {"80/x\n/p\n", std::nullopt},
      {"+80\n/p\n", std::nullopt},
      {"0\n/p\n", std::nullopt},
      {"65536\n/p\n", std::nullopt},
      {"65535\n/p\n", "ws://127.0.0.1:65535/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::optional<ActivePort> port = ParseActivePort(c.content);
    EXPECT_EQ(port ? std::optional(port->Address()) : std::nullopt, c.want);
  }
}

// A page's address takes the announced port but not the announced path.
TEST(ParseActivePortTest, URLsShareTheAnnouncedPort) {
  const std::optional<ActivePort> port = ParseActivePort("41234\n/devtools/browser/b\n");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->port, "41234");
  EXPECT_EQ(port->path, "/devtools/browser/b");
  EXPECT_EQ(port->URL("/devtools/page/T1"), "ws://127.0.0.1:41234/devtools/page/T1");
}

}  // namespace
}  // namespace tavrel::platform::vxr
