#include "base/tavrel/tavrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tavrel/internal/registry.h"
#include "base/toollog/toollog.h"
#include "platform/os/thread_number.h"
#include "platform/stack/stack_text.h"
#include "platform/sync/chan.h"
#include "platform/text/format.h"

namespace tavrel::base::tavrel {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Signal;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What flushers did, in order; safe to write from the flush worker.
class Log {
 public:
  std::function<void()> Add(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      entries_.push_back(name);
    };
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// A flusher that runs until the test releases it. Once released it returns at once, so that
// later flushes of the same test program pass it quickly.
struct Gate {
  std::function<void()> Flusher() {
    return [this] {
      started.Close();
      release.Wait();
    };
  }
  Signal started, release;
};

// Flushers stay registered for the life of the test program and run again in every later flush,
// so what they use must live as long: a new object, never freed.
template <class T>
T& Lasting() {
  return *new T;
}

int registerLine = 0;

void registerFromHere() {
  registerLine = __LINE__ + 1;
  RegisterInit([] { ADD_FAILURE() << "init functions never run"; });
}

TEST(RegisterInitTest, KeepsTheFunctionAndNamesItsCaller) {
  const size_t before = internal::InitFuncs().size();
  registerFromHere();
  const std::vector<internal::InitFunc> funcs = internal::InitFuncs();
  ASSERT_EQ(funcs.size(), before + 1);
  const internal::Caller caller = funcs.back().caller();
  EXPECT_EQ(caller.file, "base/tavrel/tavrel_test.cc");
  EXPECT_EQ(caller.line, registerLine);
  // The platform's qualified name of the function, which ends with its own name.
  EXPECT_THAT(caller.function, EndsWith("registerFromHere"));
  EXPECT_FALSE(Initialized());
}

TEST(StartTest, RegistersTheStartupFlusherAndTheUsageRecordOnce) {
  const size_t before = internal::InitFuncs().size();
  Start();
  Start();
  const std::vector<internal::InitFunc> funcs = internal::InitFuncs();
  ASSERT_EQ(funcs.size(), before + 2);
  EXPECT_EQ(funcs[before].caller().file, "base/tavrel/tavrel.cc");
  void (*const* init)() = funcs[before + 1].f.target<void (*)()>();
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(*init, &toollog::Init);
  EXPECT_FALSE(Initialized());
}

TEST(InitializedTest, TrueExactlyForStateOne) {
  const struct {
    uint32_t state;
    bool want;
  } cases[] = {{1, true}, {2, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    internal::SetInitStateForTest(c.state);
    EXPECT_EQ(Initialized(), c.want);
  }
}

TEST(FlushDeathTest, NoFlushersReturnsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process, where nothing is registered.
  EXPECT_EXIT(
      {
        Flush();
        FlushOutcome outcome = FlushWithTimeout(1s);
        outcome.done->Wait();
        std::exit(internal::FlusherCount() == 0 && !outcome.err ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FlushTest, RunsNewestFirstEveryTime) {
  Log& log = Lasting<Log>();
  OnFlush(log.Add("A"));
  std::jthread([&] { OnFlush(log.Add("B")); }).join();  // from any thread
  OnFlush(log.Add("C"));
  Flush();
  EXPECT_THAT(log.entries(), ElementsAre("C", "B", "A"));
  OnFlush(log.Add("A"));  // twice: runs twice
  Flush();
  EXPECT_THAT(log.entries(), ElementsAre("C", "B", "A", "A", "C", "B", "A"));
}

TEST(FlushTest, FlushersAddedDuringAFlushRunInTheNextOne) {
  Log& log = Lasting<Log>();
  std::atomic<bool>& added = Lasting<std::atomic<bool>>();
  OnFlush([&] {
    if (!added.exchange(true)) OnFlush(log.Add("late"));
  });
  Flush();
  EXPECT_THAT(log.entries(), ElementsAre());
  Flush();
  EXPECT_THAT(log.entries(), ElementsAre("late"));
}

TEST(FlushTest, SecondFlushWaitsForTheFirst) {
  Gate& gate = Lasting<Gate>();
  OnFlush(gate.Flusher());
  std::jthread first([] { Flush(); });
  gate.started.Wait();
  EXPECT_TRUE(IsFlushing());
  std::atomic<bool> secondDone = false;
  std::jthread second([&] {
    Flush();
    secondDone = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(secondDone);
  gate.release.Close();
  second.join();
  first.join();
  EXPECT_TRUE(secondDone);
  EXPECT_FALSE(IsFlushing());
}

TEST(FlushTest, IsFlushingInsideAFlusherAnswersTrueWithoutWaiting) {
  std::atomic<int>& answer = Lasting<std::atomic<int>>();
  answer = -1;
  OnFlush([&] {
    if (answer < 0) answer = IsFlushing();
  });
  Flush();
  EXPECT_EQ(answer, 1);
}

TEST(FlushWithTimeoutTest, FinishedFlushersGiveNoError) {
  Log& log = Lasting<Log>();
  OnFlush(log.Add("A"));
  OnFlush(log.Add("B"));
  FlushOutcome outcome = FlushWithTimeout(10s);
  EXPECT_FALSE(outcome.err) << outcome.err.Text();
  EXPECT_TRUE(outcome.done->IsClosed());
  EXPECT_THAT(log.entries(), ElementsAre("B", "A"));
}

TEST(FlushWithTimeoutTest, HangingFlusherTimesOutWithItsProfile) {
  Log& log = Lasting<Log>();
  Gate& gate = Lasting<Gate>();
  OnFlush(log.Add("not started"));
  const size_t hanging = internal::FlusherCount();
  OnFlush(gate.Flusher());
  OnFlush(log.Add("finished"));
  // Ours are the newest and run first; flushers of earlier tests come after them.
  const size_t n = internal::FlusherCount();

  FlushOutcome outcome = FlushWithTimeout(300ms);
  const std::string text = outcome.err.Text();
  EXPECT_THAT(text, StartsWith(platform::Sprintf(
                        "tavrel.FlushWithTimeout: timed out, executing flush handlers exceeded "
                        "300ms (%d flushers remaining), profile:\nflusher %d took ",
                        hanging, n - 1)));
  EXPECT_THAT(text, HasSubstr(platform::Sprintf("flusher %d is taking ", hanging)));
  EXPECT_THAT(text, HasSubstr("base/tavrel/tavrel_test.cc:"));  // where each was registered
  EXPECT_THAT(text, Not(HasSubstr(platform::Sprintf("flusher %d ", hanging - 1))));
  EXPECT_FALSE(outcome.done->IsClosed());
  EXPECT_TRUE(IsFlushing());  // the worker still runs the hanging flusher

  gate.release.Close();
  outcome.done->Wait();
  EXPECT_FALSE(IsFlushing());
  // The deadline had passed: the flushers after the hanging one never started.
  EXPECT_THAT(log.entries(), ElementsAre("finished"));
}

// Sources captured here, for the timeout texts below.
std::vector<internal::Source> threeSources() {
  return {internal::Source::Capture(), internal::Source::Capture(), internal::Source::Capture()};
}

TEST(TimeoutErrorTest, ProfileOfFinishedAndRunningFlushers) {
  const std::vector<internal::Source> sources = threeSources();
  const Clock::time_point start = Clock::now();
  internal::Progress p(3);
  p.finishTimes[2] = start + 1500us;
  p.finishTimes[1] = start + 1500us + 2250ms;
  p.lastProcessedIdx = 1;
  std::lock_guard lock(p.mu);
  EXPECT_EQ(internal::timeoutError(p, sources, start, start + 1500us + 2250ms + 60s, 10s).Text(),
            "tavrel.FlushWithTimeout: timed out, executing flush handlers exceeded 10s (0 "
            "flushers remaining), profile:\n"
            "flusher 2 took 1.5ms, source:\n" +
                sources[2].Text() +
                "\n"
                "flusher 1 took 2.25s, source:\n" +
                sources[1].Text() +
                "\n"
                "flusher 0 is taking 1m0s, source:\n" +
                sources[0].Text() + "\n");
}

TEST(TimeoutErrorTest, EachSourceIsAWholeStackTextThenTheLineFeedOfItsEntry) {
  const std::vector<internal::Source> sources = threeSources();
  const Clock::time_point start = Clock::now();
  internal::Progress p(3);
  p.finishTimes[2] = start + 1ms;
  p.lastProcessedIdx = 2;
  std::lock_guard lock(p.mu);
  const std::string text = internal::timeoutError(p, sources, start, start + 2s, 1s).Text();
  // A source's last frame line, the blank line that ends its stack text, and the entry's own
  // line feed, for the finished flusher and for the running one alike.
  EXPECT_THAT(text, ContainsRegex("\n\t[^\n]+\n\n\nflusher 1 is taking"));
  EXPECT_THAT(text, ContainsRegex("\n\t[^\n]+\n\n\n$"));
}

TEST(TimeoutErrorTest, FirstFlusherStillRunningGivesOnlyItsLine) {
  const std::vector<internal::Source> sources = threeSources();
  const Clock::time_point start = Clock::now();
  internal::Progress p(3);
  std::lock_guard lock(p.mu);
  EXPECT_EQ(internal::timeoutError(p, sources, start, start + 2s, 2s).Text(),
            "tavrel.FlushWithTimeout: timed out, executing flush handlers exceeded 2s (2 "
            "flushers remaining), profile:\nflusher 2 is taking 2s, source:\n" +
                sources[2].Text() + "\n");
}

TEST(TimeoutErrorTest, NoErrorWhenTheLastFlusherFinishedBeforeTheTimerWasSeen) {
  const std::vector<internal::Source> sources = threeSources();
  internal::Progress p(3);
  p.lastProcessedIdx = 0;
  std::lock_guard lock(p.mu);
  EXPECT_FALSE(internal::timeoutError(p, sources, Clock::now(), Clock::now(), 1s));
}

// Captures as OnFlush does: for its caller. Both keep machine frames of their own, as OnFlush
// and its callers in other files do.
[[gnu::noinline]] internal::Source captureForCaller() { return internal::Source::Capture(); }

[[gnu::noinline]] internal::Source registeringFunction() { return captureForCaller(); }

TEST(SourceTest, StartsAtTheRegisteringFunction) {
  const std::string text = registeringFunction().Text();
  EXPECT_EQ(text.substr(0, text.find('\n')),
            platform::Sprintf("thread %d [running]:", platform::os::ThreadNumber()));
  EXPECT_THAT(text, HasSubstr("registeringFunction(...)\n\tbase/tavrel/tavrel_test.cc:"));
}

TEST(SourceTest, EndsAsThePlatformsStackTextWithOneBlankLine) {
  const std::string source = registeringFunction().Text();
  std::string buffer(1 << 16, '\0');
  buffer.resize(platform::stack::ThreadStackText(buffer));
  for (const std::string& text : {source, buffer}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(text, EndsWith("\n\n"));
    EXPECT_THAT(text.substr(0, text.size() - 1), Not(HasSubstr("\n\n")));
  }
}

}  // namespace
}  // namespace tavrel::base::tavrel
