/*
 * Checks how cancellation, deadlines and errors pass between parent and child contexts, using only
 * the public handles.
 */
#include "platform/sync/context.h"

#include <gtest/gtest.h>

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done().IsClosed());
  EXPECT_FALSE(bg.deadline());
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // An hour is far beyond the test's run, so only the cancelled child can end the grandchild.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_TRUE(grandchild.Done().IsClosed());
}

TEST(ContextTest, ChildOfDoneParentStartsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
}

TEST(ContextTest, DeadlinePassesAndIsInherited) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  // The child asked for an hour but took the parent's 20 ms, so it is the parent's cancellation
  // that ends this wait. The parent's error is set before that reaches the child.
  child.Done().Wait();
  EXPECT_EQ(child.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded()));
  // A later cancel keeps the first reason.
  cancel();
  EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, CancelerCancelsWhenDestroyed) {
  Context ctx = Context::Background();
  {
    auto scoped = WithCancel(Context::Background());
    // The copy keeps the state alive after scoped, and the Canceler in it, are destroyed.
    ctx = scoped.ctx;
  }
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled()));
}

}  // namespace
}  // namespace tavrel::platform
