// Launching the real browser (Debian's chromium) as the encoder's private headless browser.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "encoder/browser/launcher.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/os/file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/script.h"

namespace tavrel::encoder::browser {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The inodes of the machine's listening TCP sockets, IPv4 and IPv6.
std::set<std::string> listeningSocketInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A") inodes.insert(inode);
    }
  }
  return inodes;
}

// The listening TCP sockets that the processes of group hold, as "<pid>: socket:[<inode>]".
std::vector<std::string> listeningSocketsOf(const std::vector<pid_t>& group) {
  const std::set<std::string> listening = listeningSocketInodes();
  std::vector<std::string> found;
  for (pid_t pid : group) {
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec);
      if (!target.starts_with("socket:[")) continue;
      const std::string inode = target.substr(8, target.size() - 9);
      if (listening.contains(inode)) found.push_back(std::to_string(pid) + ": " + target);
    }
  }
  return found;
}

TEST(ListeningSocketsTest, FindsAListeningSocketOfThisProcess) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_THAT(listeningSocketsOf({getpid()}), IsEmpty());  // bound, not listening
  ASSERT_EQ(listen(fd, 1), 0);
  EXPECT_EQ(listeningSocketsOf({getpid()}).size(), 1u);
  close(fd);
}

class KestorLaunchTest : public ::testing::Test {
 protected:
  // A private TMPDIR of the given length (at least that of the test's own directory).
  void UseTmpdir(size_t length) {
    std::string tmp = dir_.path() + "/t";
    if (tmp.size() < length) tmp.append(length - tmp.size(), 'x');
    std::filesystem::create_directory(tmp);
    tmpdir_.emplace("TMPDIR", tmp);
    tmp_ = tmp;
  }

  std::vector<std::string> leftInTmpdir() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  testsupport::ScopedEnv kestor_{"KESTOR_PATH", "/usr/bin/chromium"};
  platform::os::TempDir dir_ =
      std::move(platform::os::TempDir::Make("/tmp", "kestor_launch_test.")).value();
  std::optional<testsupport::ScopedEnv> tmpdir_;
  std::string tmp_;
};

TEST_F(KestorLaunchTest, StartsTheRealBrowserAndKillsItLeavingNothingBehind) {
  UseTmpdir(0);
  platform::Result<LaunchedKestor> browser =
      launchPrivateHeadlessKestor(platform::Context::Background());
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  const pid_t group = browser->pid();
  EXPECT_EQ(getpgid(group), group);
  EXPECT_GT(testsupport::RunningInGroup(group).size(), 1u);  // the browser and its helpers
  const std::string profile = browser->profile_dir();
  EXPECT_FALSE(browser->Kill());
  EXPECT_THAT(testsupport::RunningInGroup(group), IsEmpty());
  EXPECT_FALSE(platform::os::Exists(profile));
  // The browser's own temporary directory (its singleton socket) is gone too.
  EXPECT_THAT(leftInTmpdir(), IsEmpty());
}

TEST_F(KestorLaunchTest, TheBrowserIsDrivenOverItsPipeAndListensOnNoTcpPort) {
  UseTmpdir(0);
  platform::Result<LaunchedKestor> browser =
      launchPrivateHeadlessKestor(platform::Context::Background());
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  vxrclient::Holder session = vxrclient::NewHolderOn(browser->TakeConnection());
  platform::Result<platform::vxr::CreateTargetReply> tab =
      session.CreateHiddenTarget(platform::Context::Background(), "about:blank");
  ASSERT_TRUE(tab.ok()) << tab.error().Text();
  const std::vector<pid_t> group = testsupport::RunningInGroup(browser->pid());
  EXPECT_GT(group.size(), 1u);  // the browser and its helpers, a renderer among them
  EXPECT_THAT(listeningSocketsOf(group), IsEmpty());
  EXPECT_FALSE(platform::os::Exists(browser->profile_dir() + "/DevToolsActivePort"));
}

TEST_F(KestorLaunchTest, ABrowserThatEndsAtOnceIsNoticedAtOnce) {
  // The browser's socket path would be too long for it: it ends at once.
  UseTmpdir(70);
  const auto start = std::chrono::steady_clock::now();
  platform::Result<LaunchedKestor> browser =
      launchPrivateHeadlessKestor(platform::Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(browser.ok());
  EXPECT_THAT(browser.error().Text(),
              HasSubstr("private Kestor exited before announcing itself: "));
  EXPECT_THAT(browser.error().Text(), HasSubstr("Socket path too long"));
  EXPECT_THAT(leftInTmpdir(), IsEmpty());
}

}  // namespace
}  // namespace tavrel::encoder::browser
