/*
 * Tests queues and signals, first on one thread and then across threads: order of delivery,
 * waiting for room, end of stream, and which event a combined wait reports. Cases on one thread
 * are arranged so that each call can finish by itself, through queued items, a closed signal or a
 * short deadline.
 */
#include "platform/sync/chan.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, DeliversInOrderThenEndOfStreamAfterClose) {
  Queue<int> q(3);
  // Capacity 3 lets both sends return without a reader.
  q.Send(1);
  q.Send(2);
  q.Close();
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(QueueTest, SendWaitsForRoom) {
  Queue<int> q(1);
  q.Send(1);
  std::atomic<bool> sent = false;
  std::jthread producer([&] {
    q.Send(2);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  // The one slot still holds 1, so the second Send cannot return before the Receive below makes
  // room.
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  // The item can arrive before the producer has set sent, so the flag is checked after the join.
  producer.join();
  EXPECT_TRUE(sent);
}

TEST(QueueTest, ManyItemsAcrossThreadsArriveInOrder) {
  // Far fewer places than items, so the producer has to wait whenever it gets five ahead.
  Queue<std::string> q(5);
  std::jthread producer([&] {
    for (int i = 0; i < 10000; ++i) q.Send(std::to_string(i));
    q.Close();
  });
  int next = 0;
  while (auto item = q.Receive()) ASSERT_EQ(*item, std::to_string(next++));
  // Catches a stream that ends early, which the loop alone would accept.
  EXPECT_EQ(next, 10000);
}

TEST(ReceiveOrTest, ReportsWhatFired) {
  Queue<int> q(2);
  Signal a, b;
  auto r = ReceiveOr(q, {&a, &b}, Clock::now() + 10ms);
  EXPECT_EQ(r.kind, decltype(r)::kDeadline);

  q.Send(7);
  r = ReceiveOr(q, {&a, &b});
  ASSERT_EQ(r.kind, decltype(r)::kItem);
  EXPECT_EQ(r.item, 7);

  // A closed signal wins over a ready queue.
  q.Send(8);
  b.Close();
  r = ReceiveOr(q, {&a, &b});
  EXPECT_EQ(r.kind, decltype(r)::kSignal);
  EXPECT_TRUE(r.Signalled(b));
  EXPECT_FALSE(r.Signalled(a));
  // The signal won, so 8 was left in the queue.
  EXPECT_EQ(q.Size(), 1u);

  q.Close();
  // Signal b is left out from here on: it stays closed and would win over the queue each time.
  r = ReceiveOr(q, {&a});
  EXPECT_EQ(r.item, 8);
  r = ReceiveOr(q, {&a});
  EXPECT_EQ(r.kind, decltype(r)::kEnd);
}

TEST(ReceiveOrTest, WakesWhenSignalClosesFromAnotherThread) {
  Queue<int> q(1);
  Signal stop;
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    stop.Close();
  });
  // The queue stays empty and there is no deadline, so only the signal can end this wait.
  auto r = ReceiveOr(q, {&stop});
  EXPECT_EQ(r.kind, decltype(r)::kSignal);
}

TEST(SendOrTest, KeepsItemWhenNotSent) {
  Queue<std::string> q(1);
  Signal stop;
  std::string item = "first";
  EXPECT_EQ(SendOr(q, item, {&stop}).kind, SendResult::kSent);
  item = "second";
  // "first" fills the single slot, so the send times out and item is not moved from.
  EXPECT_EQ(SendOr(q, item, {&stop}, Clock::now() + 5ms).kind, SendResult::kDeadline);
  stop.Close();
  EXPECT_TRUE(SendOr(q, item, {&stop}).Signalled(stop));
  EXPECT_EQ(item, "second");
  EXPECT_EQ(q.Receive(), "first");
}

TEST(WaitAnyTest, SignalOrDeadline) {
  Signal a, b;
  WaitResult r = WaitAny({&a, &b}, Clock::now() + 5ms);
  EXPECT_EQ(r.kind, WaitResult::kDeadline);
  EXPECT_FALSE(r.Signalled(a) || r.Signalled(b));
  b.Close();
  b.Close();  // closing twice is harmless
  r = WaitAny({&a, &b});
  EXPECT_EQ(r.kind, WaitResult::kSignal);
  EXPECT_TRUE(r.Signalled(b));
  EXPECT_FALSE(r.Signalled(a));
  EXPECT_TRUE(b.IsClosed());
  EXPECT_FALSE(a.IsClosed());
}

}  // namespace
}  // namespace tavrel::platform
