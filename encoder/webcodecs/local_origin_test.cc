#include "encoder/webcodecs/local_origin.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/file.h"
#include "tests/support/loopback_client.h"
#include "tests/support/media.h"

namespace tavrel::encoder::webcodecs {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::CommandOutput;
using testsupport::LoopbackClient;
using Clock = std::chrono::steady_clock;

// curl's status code and body for url, with its extra arguments.
std::string fetch(const std::string& url, const std::string& args = "") {
  return CommandOutput("curl -s -o - -w ' %{http_code}' " + args + " '" + url + "'");
}

// Answers every request at once with its method, path, query and body.
void echo(HttpRequest request, Reply reply) {
  reply(HttpResponse{
      .status = 200,
      .contentType = "text/plain",
      .body = request.method + " " + request.path + " " + request.query + " " + request.body});
}

std::unique_ptr<LocalOrigin> start(HttpHandler handler, const OriginLimits& limits = {},
                                   std::vector<uid_t> owners = {geteuid()}) {
  auto origin = LocalOrigin::Start(std::move(handler), std::move(owners), limits);
  EXPECT_TRUE(origin.ok()) << origin.error().Text();
  return origin.ok() ? std::move(origin).value() : nullptr;
}

// The path of base, "/<prefix>/...".
std::string pathOf(const std::string& base) { return base.substr(base.find('/', 7)); }

std::string request(const std::string& method, const std::string& path,
                    const std::string& headers = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

TEST(LocalOriginTest, AnswersOnlyUnderItsPrefix) {
  auto origin = start(echo);
  ASSERT_TRUE(origin);
  const std::string base = origin->BaseURL();
  ASSERT_THAT(base, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/[0-9A-F]{32}/"));
  EXPECT_EQ(fetch(base + "frame/3?x=1"), "GET frame/3 x=1  200");
  EXPECT_EQ(fetch(base + "chunk", "--data-binary abc"), "POST chunk  abc 200");
  std::string root = base.substr(0, base.find('/', 7) + 1);
  std::string prefix = base.substr(root.size());
  for (const std::string& url : {root, root + "frame/3", root + prefix.substr(1),
                                 root + prefix.substr(0, prefix.size() - 1)}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(fetch(url), " 404");
  }
  origin->Stop();
  EXPECT_EQ(fetch(base), "") << "curl fails: nothing listens any more";
}

// Answers kept waiting hold no thread: many more requests than threads wait at once, and are
// answered later from another thread.
TEST(LocalOriginTest, AnswersComeLaterFromAnyThreadWithoutHoldingAThread) {
  std::mutex mu;
  std::vector<Reply> waiting;  // guarded by mu
  auto origin = start(
      [&](HttpRequest request, Reply reply) {
        if (request.path == "now") return echo(std::move(request), std::move(reply));
        std::lock_guard lock(mu);
        waiting.push_back(std::move(reply));
      },
      {.threads = 2});
  ASSERT_TRUE(origin);
  constexpr int kWaiting = 40;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(testsupport::PortOf(origin->BaseURL())));
    ASSERT_TRUE(clients.back()->Send(
        request("GET", pathOf(origin->BaseURL()) + "later", "Connection: close\r\n")));
  }
  for (int i = 0; i < 500 &&
                  [&] {
                    std::lock_guard lock(mu);
                    return waiting.size();
                  }() < kWaiting;
       ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(fetch(origin->BaseURL() + "now"), "GET now   200") << "while 40 answers wait";
  std::jthread answerer([&] {
    std::lock_guard lock(mu);
    for (Reply& reply : waiting) reply(HttpResponse{.status = 200, .contentType = "", .body = "x"});
  });
  answerer.join();
  for (auto& client : clients) {
    EXPECT_THAT(client->Receive(milliseconds(2000)).bytes, StartsWith("HTTP/1.1 200 OK"));
  }
  origin->Stop();
  EXPECT_EQ(origin->OpenConnections(), 0u);
  std::lock_guard lock(mu);
  waiting.front()(HttpResponse{});  // after Stop: nothing happens
}

// A wrong path is answered as soon as the request's header is in: the body is never read, and
// the connection is closed.
TEST(LocalOriginTest, AWrongPathIsRefusedBeforeItsBody) {
  std::atomic<int> handled = 0;
  auto origin = start([&](HttpRequest request, Reply reply) {
    ++handled;
    echo(std::move(request), std::move(reply));
  });
  ASSERT_TRUE(origin);
  for (std::string path :
       {std::string("/"), std::string("/frame/0"), "/x" + pathOf(origin->BaseURL())}) {
    SCOPED_TRACE(path);
    LoopbackClient client(testsupport::PortOf(origin->BaseURL()));
    ASSERT_TRUE(client.Send(request("POST", path, "Content-Length: 60000000\r\n")));
    LoopbackClient::Received got = client.Receive(milliseconds(2000));
    EXPECT_THAT(got.bytes, StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(got.closed);
  }
  EXPECT_EQ(handled, 0);
}

TEST(LocalOriginTest, HeadersAndBodiesOverTheirLimitsCloseTheConnection) {
  auto origin = start(echo);
  ASSERT_TRUE(origin);
  origin->SetBodyLimit(1000);
  const std::string path = pathOf(origin->BaseURL()) + "chunk";
  const std::string header(8 << 10, 'x');
  const std::string close = "Connection: close\r\n";
  const struct {
    const char* name;
    std::string request;
    bool answered;
  } cases[] = {
      {"a body at the limit",
       request("POST", path, close + "Content-Length: 1000\r\n") + std::string(1000, 'b'), true},
      {"a body over the limit",
       request("POST", path, "Content-Length: 1001\r\n") + std::string(1001, 'b'), false},
      {"a chunked body over the limit",
       request("POST", path, "Transfer-Encoding: chunked\r\n") + "3E9\r\n" +
           std::string(1001, 'b') + "\r\n0\r\n\r\n",
       false},
      {"a header block of 7 KiB",
       request("GET", path, close + "X-Pad: " + header.substr(0, 7 << 10) + "\r\n"), true},
      {"a header block over 8 KiB", request("GET", path, "X-Pad: " + header + "\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(testsupport::PortOf(origin->BaseURL()));
    client.Send(c.request);
    LoopbackClient::Received got = client.Receive(milliseconds(5000));
    EXPECT_TRUE(got.closed);
    if (c.answered) {
      EXPECT_THAT(got.bytes, StartsWith("HTTP/1.1 200 OK"));
    } else {
      EXPECT_EQ(got.bytes, "");
    }
  }
}

// A connection that sends nothing, or too slowly, is closed after the idle limit; one whose
// request waits for its answer is not.
TEST(LocalOriginTest, IdleConnectionsAreClosedButWaitingOnesAreNot) {
  std::mutex mu;
  std::vector<Reply> waiting;  // guarded by mu
  auto origin = start(
      [&](HttpRequest, Reply reply) {
        std::lock_guard lock(mu);
        waiting.push_back(std::move(reply));
      },
      {.idle = milliseconds(300)});
  ASSERT_TRUE(origin);
  const int port = testsupport::PortOf(origin->BaseURL());
  LoopbackClient silent(port), slow(port), answered(port);
  ASSERT_TRUE(slow.Send("GET "));
  ASSERT_TRUE(answered.Send(request("GET", pathOf(origin->BaseURL()) + "x")));
  const auto start = Clock::now();
  LoopbackClient::Received got = silent.Receive(milliseconds(3000));
  EXPECT_TRUE(got.closed);
  EXPECT_GE(Clock::now() - start, milliseconds(250));
  EXPECT_TRUE(slow.Receive(milliseconds(1000)).closed);
  std::this_thread::sleep_for(milliseconds(700));  // more than twice the limit while waiting
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(waiting.size(), 1u);
    waiting[0](HttpResponse{.status = 200, .contentType = "", .body = "late"});
  }
  got = answered.Receive(milliseconds(1000));
  EXPECT_THAT(got.bytes, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(got.bytes, HasSubstr("late"));
  EXPECT_TRUE(got.closed) << "then idle again";
}

// Beyond the cap, peers wait in the listener's queue until connections close.
TEST(LocalOriginTest, TheOpenConnectionsStayWithinTheCap) {
  auto origin = start(echo, {.idle = milliseconds(500), .connections = 4});
  ASSERT_TRUE(origin);
  const int port = testsupport::PortOf(origin->BaseURL());
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<LoopbackClient>(port));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(origin->OpenConnections(), 4u);
  LoopbackClient late(port);
  ASSERT_TRUE(late.Send(request("GET", pathOf(origin->BaseURL()) + "x", "Connection: close\r\n")));
  // The idle ones are closed 500 ms after their accept, four at a time: the late one's turn
  // comes after the tenth, within about 1.5 s.
  LoopbackClient::Received got = late.Receive(milliseconds(5000));
  EXPECT_THAT(got.bytes, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_LE(origin->OpenConnections(), 4u);
}

// The descriptors this process has open.
int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count - 3;  // ".", ".." and the directory's own
}

// Out of descriptors, accepting fails; it goes on once there are descriptors again.
TEST(LocalOriginTest, AcceptingGoesOnAfterRunningOutOfDescriptors) {
  auto origin = start(echo);
  ASSERT_TRUE(origin);
  platform::Result<platform::os::TempDir> dir =
      platform::os::TempDir::Make(platform::os::DefaultTempDir(), "local_origin_test.");
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  const std::string out = dir->path() + "/accept_retry.out";
  // Eight clients in a process of their own, started before this process runs short.
  ASSERT_EQ(std::system(("(for i in 1 2 3 4 5 6 7 8; do curl -s --max-time 20 -o /dev/null -w "
                         "'%{http_code}\\n' '" +
                         origin->BaseURL() + "' & done; wait) >'" + out + "' 2>&1 &")
                            .c_str()),
            0);
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit low{.rlim_cur = static_cast<rlim_t>(openDescriptors()), .rlim_max = files.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::this_thread::sleep_for(milliseconds(1500));
  const size_t openWhileShort = origin->OpenConnections();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(openWhileShort, 0u) << "every accept failed";
  std::string answers;
  for (int i = 0; i < 1000 && answers.size() < 8 * 4; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    answers = CommandOutput("cat '" + out + "'");
  }
  EXPECT_EQ(answers, "200\n200\n200\n200\n200\n200\n200\n200\n");
}

// A peer whose socket another user owns is closed before a byte is read; the owners given are
// served.
TEST(LocalOriginTest, PeersOfOtherUsersAreClosedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  std::atomic<int> handled = 0;
  auto counting = [&](HttpRequest request, Reply reply) {
    ++handled;
    echo(std::move(request), std::move(reply));
  };
  auto ours = start(counting);
  auto shared = start(counting, {}, {geteuid(), testsupport::kNobodyUid});
  ASSERT_TRUE(ours && shared);
  // "; true": CommandOutput gives nothing for a command that fails.
  auto curl = [](const std::string& url, bool asNobody) {
    const std::string command = "curl -s -o /dev/null -w '%{http_code} %{exitcode}' '" + url + "'";
    return CommandOutput((asNobody ? testsupport::AsNobody(command) : command) + "; true");
  };
  // An empty reply (52), or a reset (56) when the request was in before the close: nothing of
  // it was read.
  EXPECT_THAT(curl(ours->BaseURL(), true), ::testing::AnyOf("000 52", "000 56"));
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(curl(shared->BaseURL(), true), "200 0");
  EXPECT_EQ(curl(ours->BaseURL(), false), "200 0");
  EXPECT_EQ(handled, 2);
}

}  // namespace
}  // namespace tavrel::encoder::webcodecs
