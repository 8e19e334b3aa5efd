#include "encoder/browser/page_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrel::encoder::browser {
namespace {

using platform::Context;
using platform::Error;
using std::chrono::milliseconds;

// A call that waits until its context is done, for at most wait, and says how it ended.
Error waitingCall(const Context& ctx, milliseconds wait) {
  platform::WaitAny({&ctx.Done()}, platform::Clock::now() + wait);
  return ctx.Err();
}

TEST(PageWatchTest, ASilentPageFailsTheCallAfterTheLimit) {
  PageWatch watch(milliseconds(100));
  auto start = platform::Clock::now();
  Error err = watch.Await(Context::Background(),
                          [](const Context& ctx) { return waitingCall(ctx, milliseconds(5000)); });
  auto took = platform::Clock::now() - start;
  EXPECT_TRUE(err.Is(watch.Silent()));
  EXPECT_EQ(err.Text(), "the page has neither answered nor sent recorded data for 100ms");
  EXPECT_GE(took, milliseconds(100));
  EXPECT_LT(took, milliseconds(1000));
}

TEST(PageWatchTest, SignsOfLifeAndHoldsKeepTheCallWaiting) {
  // The margins are wide: a loaded machine may delay a sleeping thread by tens of milliseconds.
  PageWatch watch(milliseconds(250));
  std::jthread page([&] {
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(milliseconds(40));
      watch.Alive();
    }
    PageWatch::Hold hold(watch);
    std::this_thread::sleep_for(milliseconds(600));
  });
  Error err = watch.Await(Context::Background(),
                          [](const Context& ctx) { return waitingCall(ctx, milliseconds(1000)); });
  EXPECT_FALSE(err) << err.Text();
}

TEST(PageWatchTest, TheCallsOwnResultAndCancellationPassThrough) {
  PageWatch watch(milliseconds(100));
  platform::Result<int> seven =
      watch.Await(Context::Background(), [](const Context&) { return platform::Result<int>(7); });
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(*seven, 7);
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  cancel();
  Error err = watch.Await(ctx, [](const Context& c) { return waitingCall(c, milliseconds(50)); });
  EXPECT_TRUE(err.Is(platform::ErrCanceled()));
  // Time spent between calls does not count against the next one.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(watch.Await(Context::Background(),
                           [](const Context& c) { return waitingCall(c, milliseconds(50)); }));
}

TEST(PageWatchTest, SilenceCountsOnlyWhileThePageHasWork) {
  std::atomic<bool> work = false;
  PageWatch watch(milliseconds(100), [&] { return work.load(); });
  const auto start = platform::Clock::now();
  std::jthread input([&] {
    std::this_thread::sleep_for(milliseconds(400));  // four limits without work
    work = true;
  });
  Error err = watch.Await(Context::Background(),
                          [](const Context& ctx) { return waitingCall(ctx, milliseconds(5000)); });
  const auto took = platform::Clock::now() - start;
  EXPECT_TRUE(err.Is(watch.Silent()));
  EXPECT_GE(took, milliseconds(480));  // the limit, counted from when the work came
  EXPECT_LT(took, milliseconds(1500));
}

}  // namespace
}  // namespace tavrel::encoder::browser
