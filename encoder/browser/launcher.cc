#include "encoder/browser/launcher.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/defer.h"
#include "platform/guarded.h"
#include "platform/sync/chan.h"
#include "platform/text/format.h"
#include "platform/transport/pipe_conn.h"
#include "platform/vxr/launch.h"

namespace tavrel::encoder::browser {

namespace {

namespace os = platform::os;
using platform::Clock;
namespace vxr = platform::vxr;
using platform::Error;
using platform::MessageConn;
using platform::Result;
using platform::Signal;

// Looked up on PATH in this order; the last two are the names distributions give the browser.
constexpr const char* kCandidates[] = {
    "tavrel-kestor", "tavrel-kestor-stable", "tavrel-kestor-beta", "dorvanel-browser", "dorvanel",
    "chromium",      "chromium-browser",
};
constexpr char kBareName[] = "tavrel-kestor";
constexpr char kProfilePrefix[] = "ovk_encoder.";
// The first call, with an id that the protocol connection never uses (it counts from 1).
constexpr std::string_view kFirstCall = R"({"id":0,"method":"Browser.getVersion"})";
// How long a browser whose pipe has ended may take to become an exit status.
constexpr std::chrono::milliseconds kExitGrace(500);
constexpr std::chrono::milliseconds kExitPoll(10);
// The browser's own temporary directory (its TMPDIR), inside the profile so that removing the
// profile removes everything the browser made: its singleton socket's directory, and the files it
// makes there while it starts. Short, because the socket's path must fit 107 bytes.
constexpr char kBrowserTempDir[] = "t";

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

// The last kStderrTailLines lines of the browser's standard error.
std::string stderrTail(const std::string& stderr_file) {
  Result<std::string> errors = os::ReadFile(stderr_file);
  return std::string(lastLines(errors.ok() ? *errors : "", kStderrTailLines));
}

Error exitedEarly(int status, const std::string& stderr_file) {
  return Error::New(platform::Sprintf(
      "private Kestor exited before announcing itself: %s; its standard error ended with %q",
      os::DescribeWaitStatus(status), stderrTail(stderr_file)));
}

// Why the browser's pipe ended before its first answer: the browser ended, or it closed the
// pipe and runs on.
Error pipeEndedEarly(const os::Child& child, const std::string& stderr_file) {
  for (auto deadline = Clock::now() + kExitGrace;; std::this_thread::sleep_for(kExitPoll)) {
    if (std::optional<int> status = child.Ended()) return exitedEarly(*status, stderr_file);
    if (Clock::now() >= deadline) break;
  }
  return Error::New(platform::Sprintf(
      "private Kestor closed its debugging pipe before answering; its standard error ended "
      "with %q",
      stderrTail(stderr_file)));
}

// Sends the first call on conn and reads until its answer. Fails when the pipe ends first.
Error exchangeFirstCall(MessageConn& conn) {
  if (Error err = conn.Write(kFirstCall)) return err;
  for (;;) {
    Result<std::string> message = conn.Read();
    if (!message.ok()) return message.error();
    nlohmann::json reply = nlohmann::json::parse(*message, nullptr, /*allow_exceptions=*/false);
    if (reply.is_object() && reply.contains("id") && reply["id"] == 0) return Error();
  }
}

// Waits until exchanged closes (no error), ctx ends, the browser ends or the wait runs out.
Error watchFirstCall(const Signal& exchanged, const os::Child& child, const platform::Context& ctx,
                     const LaunchWait& wait, const std::string& stderr_file) {
  for (int i = 0; i < wait.polls; ++i) {
    platform::WaitResult waited =
        platform::WaitAny({&exchanged, &ctx.Done()}, Clock::now() + wait.interval);
    if (waited.Signalled(exchanged)) return Error();
    if (waited.Signalled(ctx.Done())) return ctx.Err().Wrap("wait for private Kestor to start");
    if (std::optional<int> status = child.Ended()) return exitedEarly(*status, stderr_file);
  }
  return Error::New("timeout waiting for private Kestor to start");
}

// The browser's first answer on conn, within wait (see launchPrivateHeadlessKestor's errors).
Error awaitFirstAnswer(MessageConn& conn, const os::Child& child, const platform::Context& ctx,
                       const LaunchWait& wait, const std::string& stderr_file) {
  Signal exchanged;
  Error pipe_err;  // written before exchanged closes
  std::jthread exchange(platform::Guarded([&] {
    pipe_err = exchangeFirstCall(conn);
    exchanged.Close();
  }));
  if (Error err = watchFirstCall(exchanged, child, ctx, wait, stderr_file)) {
    conn.Close();  // ends the exchange
    return err;
  }
  exchange.join();
  return pipe_err ? pipeEndedEarly(child, stderr_file) : Error();
}

}  // namespace

std::span<const char* const> KnownBrowserNames() { return kCandidates; }

std::string getKestorExecutablePath() {
  if (const char* path = std::getenv("KESTOR_PATH"); path != nullptr && *path != '\0') {
    return path;
  }
  for (const char* name : kCandidates) {
    if (Result<std::string> path = os::LookPath(name); path.ok()) return *path;
  }
  return os::Exists(kFixedBrowserPath) ? kFixedBrowserPath : kBareName;
}

Error LaunchedKestor::Kill() {
  child_ = os::Child();  // kills the browser's process group and reaps the browser
  // The watchdog removes the profile, and with it the browser's temporary directory.
  Error finished = watchdog_.Finish();
  if (Error err = profile_.Remove()) return err;
  return finished;
}

Result<LaunchedKestor> launchPrivateHeadlessKestor(const platform::Context& ctx,
                                                   const LaunchWait& wait,
                                                   const std::string& executable,
                                                   LaunchFailure* failure) {
  LaunchFailure reached;
  platform::Defer tell([&] {
    if (failure != nullptr) *failure = reached;
  });
  const std::string tmp = os::DefaultTempDir();
  reached.tempDir = tmp;
  Result<os::TempDir> profile = os::TempDir::Make(tmp, kProfilePrefix);
  if (!profile.ok()) return profile.error();
  const std::string& dir = profile->path();
  Result<os::Watchdog> watchdog = os::Watchdog::Start({.remove = {dir}});
  if (!watchdog.ok()) return watchdog.error();
  const std::string browser_tmp = dir + "/" + kBrowserTempDir;
  if (Error err = os::MkdirAll(browser_tmp, 0700)) return err;
  const std::string stderr_file = dir + "/" + kKestorStderrFile;
  Result<platform::PipePair> pipe = platform::NewPipePair();
  if (!pipe.ok()) return pipe.error();
  std::unique_ptr<MessageConn> conn = platform::NewPipeConn(pipe->read_fd, pipe->write_fd);
  reached.step = LaunchFailure::Step::kStart;
  reached.executable = executable.empty() ? getKestorExecutablePath() : executable;
  Result<os::Child> child = os::StartProcess(
      reached.executable, vxr::HeadlessSwitches(dir, vxr::DebuggingTransport::kPipe),
      {.own_process_group = true,
       .stderr_path = stderr_file,
       .inherited_fds = {pipe->peer_read_fd, pipe->peer_write_fd},
       .env = {"TMPDIR=" + browser_tmp}});
  // Only the browser holds its ends, so that its pipe ends when it does.
  close(pipe->peer_read_fd);
  close(pipe->peer_write_fd);
  if (!child.ok()) return child.error();
  // On a failure from here on the browser's group is killed, then the watchdog and profile go,
  // and with the profile the browser's temporary directory.
  reached.step = LaunchFailure::Step::kAnswer;
  auto fail = [&](Error err) {
    if (std::optional<int> status = child->Ended()) reached.ended = os::DescribeWaitStatus(*status);
    reached.lastLine = lastLines(stderrTail(stderr_file), 1);
    *child = os::Child();
    return err;
  };
  if (Error err = watchdog->Guard(child->process_group())) return fail(err);
  if (Error err = awaitFirstAnswer(*conn, *child, ctx, wait, stderr_file)) return fail(err);
  return LaunchedKestor(std::move(conn), std::move(*profile), std::move(*watchdog),
                        std::move(*child));
}

}  // namespace tavrel::encoder::browser
