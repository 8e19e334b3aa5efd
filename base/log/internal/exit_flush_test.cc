/*
 * Drives ExitFlush with recorded dependencies, then the process-wide exit hook in child processes.
 * An ExitFlush test hands a Recorder's deps() to an ExitFlush and checks the recorded events, so
 * the order of calls is what gets compared. A full flush leaves five events, which is why the
 * tests of a second exit look from index 5 on. The registerExitFunction tests match exit status
 * and standard error instead, since a registration lasts for the rest of its process.
 */
#include "base/log/internal/exit_flush.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/guarded.h"

namespace tavrel::base::log::internal {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A registry, standard error and clock that record what the exit flush does with them.
struct Recorder {
  // Needed because the hanging-flush test records from the flushing thread and the exiting thread.
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
  // Not covered by mu, nor are timeout and duringFlush: tests set them before a second thread
  // starts.
  bool flushing = false;
  Error timeout;
  std::function<void()> duringFlush = [] {};

  void add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return events;
  }

  // The callbacks capture this, so the Recorder must outlive the ExitFlush that holds them. They
  // read flushing, timeout and duringFlush when called, so a test may still change these after
  // building the ExitFlush.
  ExitFlushDeps deps(std::chrono::nanoseconds waitLimit = 15s) {
    ExitFlushDeps d;
    d.isFlushing = [this] { return flushing; };
    // Runs f at once instead of keeping it, so each flusher's own event directly follows its
    // "onFlush".
    d.onFlush = [this](std::function<void()> f) {
      add("onFlush");
      f();
    };
    // The event is added, and mu released, before duringFlush runs; a hook that blocks therefore
    // leaves the record complete and open to other threads.
    d.flushWithTimeout = [this](std::chrono::nanoseconds limit) {
      add("flushWithTimeout " + std::to_string(limit / 1s) + "s");
      duringFlush();
      return timeout;
    };
    d.exitFlushers = {[this] { add("cover"); }, [this] { add("files"); }};
    d.callerStack = [] {
      return std::string("thread 1 [running]:\nmain.main(...)\n\tencoder/main.cc:9 +0x1d\n\n");
    };
    d.writeStderr = [this](std::string_view text) { add("stderr " + std::string(text)); };
    // Returns without sleeping, so the 15s wait shows up as "sleep 15000ms" and costs the test no
    // time.
    d.sleep = [this](std::chrono::nanoseconds d) {
      add("sleep " + std::to_string(d / 1ms) + "ms");
    };
    d.waitLimit = waitLimit;
    return d;
  }
};

TEST(ExitFlushTest, FirstExitRegistersTheExitFlushersAndFlushesForTenSeconds) {
  Recorder r;
  ExitFlush exit(r.deps());
  exit.exitFunction();
  EXPECT_THAT(r.got(), ElementsAre("onFlush", "cover", "onFlush", "files", "flushWithTimeout 10s"));
}

TEST(ExitFlushTest, TimeOutIsReportedOnStandardError) {
  Recorder r;
  r.timeout = Error::New("tavrel.FlushWithTimeout: timed out");
  ExitFlush(r.deps()).exitFunction();
  EXPECT_EQ(r.got().back(), "stderr tavrel.FlushWithTimeout: timed out\n");
}

// The call made while flushing is true returns before claim(), so it does not use up the single
// flush. The second call can still claim it and adds the five events; the third finds it claimed
// and adds none.
TEST(ExitFlushTest, FatalPathFlushesOnceAndNotWhileTheRegistryFlushes) {
  Recorder r;
  r.flushing = true;
  ExitFlush exit(r.deps());
  exit.flushAtExit();
  EXPECT_THAT(r.got(), ElementsAre());
  r.flushing = false;
  exit.flushAtExit();
  exit.flushAtExit();
  EXPECT_EQ(r.got().size(), 5u);
}

// The first flush has already closed exitFlushDone, so the wait ends at once. Events 0 to 4 are
// the flush; 5 to 7 are the two messages and the sleep.
TEST(ExitFlushTest, LaterExitWaitsThenLeavesTheFirstTimeToEndTheProcess) {
  Recorder r;
  ExitFlush exit(r.deps());
  exit.flushAtExit();
  exit.exitFunction();
  const std::vector<std::string> got = r.got();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[5],
            "stderr Waiting 15s on a previous flush to finish, caller:\n"
            "thread 1 [running]:\nmain.main(...)\n\tencoder/main.cc:9 +0x1d\n\n\n");
  EXPECT_EQ(got[6],
            "stderr Done waiting for flushing to finish in another call, waiting another 15s to "
            "allow the first call to execute crash reporting (hespera) and exit with the original "
            "exit code\n");
  EXPECT_EQ(got[7], "sleep 15000ms");
}

TEST(ExitFlushTest, ExitDuringAHangingFlushGivesUpAfterTheWait) {
  Recorder r;
  platform::Signal release, started;
  r.duringFlush = [&] {
    started.Close();
    release.Wait();
  };
  // A real wait on the clock, kept to 50ms because this test sits through all of it.
  ExitFlush exit(r.deps(50ms));
  std::thread fatal([&] { exit.flushAtExit(); });
  // Without this wait the main thread could claim the flush itself and then block in duringFlush,
  // with nobody left to close release.
  started.Wait();
  exit.exitFunction();
  release.Close();
  fatal.join();
  const std::vector<std::string> got = r.got();
  EXPECT_THAT(got[5], HasSubstr("Waiting 50ms on a previous flush to finish, caller:\n"));
  EXPECT_EQ(got[6], std::string("stderr Gave up waiting for previous flush to finish, crash "
                                "information may be lacking, please report at ") +
                        std::string(kReportAddress) + "\n");
}

void sayExitFunctionRan() { std::fputs("exit function ran\n", stderr); }

// EXPECT_EXIT runs its statement in a child process, so the registration does not reach the other
// tests. The anchors at both ends of the pattern also show that the function ran just once.
TEST(RegisterExitFunctionDeathTest, RunsAtEveryExitWithTheExitsOwnStatus) {
  EXPECT_EXIT(
      {
        registerExitFunction(sayExitFunctionRan);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "^exit function ran\n$");
}

// Kept out of line so that it has a frame of its own, which the expected stack names first.
[[gnu::noinline]] void throwUnhandled() { throw std::runtime_error("unhandled"); }

TEST(RegisterExitFunctionDeathTest, RunsOnceForAnUnhandledExceptionBeforeItsReport) {
  const std::string want =
      "^exit function ran\npanic: std::runtime_error: unhandled\n\nthread [0-9]+ "
      "\\[running\\]:\ntavrel3/base/log/internal.throwUnhandled\\(...\\)\n(.|\n)*\n\n$";
  EXPECT_EXIT(
      {
        registerExitFunction(sayExitFunctionRan);
        std::thread([] { throwUnhandled(); }).join();  // no guard: ended before unwinding
      },
      ::testing::ExitedWithCode(2), want);
  // Here the guard catches the exception at the top of the thread, after unwinding; the report
  // must still show the stack of the throw.
  EXPECT_EXIT(
      {
        registerExitFunction(sayExitFunctionRan);
        std::thread(platform::Guarded(throwUnhandled)).join();
      },
      ::testing::ExitedWithCode(2), want);
}

// The first call has already passed the function to the panic code, so the failure of the second
// runs it before printing its message.
TEST(RegisterExitFunctionDeathTest, SecondRegistrationEndsStartUp) {
  EXPECT_EXIT(
      {
        registerExitFunction(sayExitFunctionRan);
        registerExitFunction(sayExitFunctionRan);
      },
      ::testing::ExitedWithCode(2),
      "^exit function ran\npanic: TavrelRegisterExitFunction called more than once\n\n");
}

}  // namespace
}  // namespace tavrel::base::log::internal
