#include "platform/stack/all_threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/stack/stack_text.h"

namespace tavrel::platform::stack {
namespace {

using ::testing::HasSubstr;

// Blocks in read until the pipe's write end closes; its frame pointer leads the walk to the
// function that called it.
[[gnu::noinline]] void blockOn(int fd) {
  char byte;
  while (read(fd, &byte, 1) != 0) {
  }
}

[[gnu::noinline]] void parkHere(int fd) { blockOn(fd); }
// Not the same code as parkHere, so that the two are not folded into one function.
[[gnu::noinline]] void parkElsewhere(int fd) {
  blockOn(fd);
  blockOn(fd);
}

// The thread sanitizer delivers signals at points of its own choosing, with a context of its
// own, so no interrupted thread's registers reach the handler.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "signals are deferred by the sanitizer"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

std::string framesOf(const StackGroup& group) {
  std::string text;
  AppendFrameLines(group.returnAddresses, text);
  return text;
}

// The thread counts of the groups whose frames name each function, -1 when none does.
std::vector<int> countsNaming(const AllStacks& stacks, const std::vector<std::string>& names) {
  std::vector<int> counts(names.size(), -1);
  for (const StackGroup& group : stacks.groups) {
    const std::string frames = framesOf(group);
    for (size_t i = 0; i < names.size(); ++i) {
      if (frames.find(names[i]) != std::string::npos) counts[i] = group.threads;
    }
  }
  return counts;
}

TEST(CaptureAllStacksTest, GroupsThreadsThatShareAStack) {
  SKIP_UNDER_THREAD_SANITIZER();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { parkHere(fds[0]); });
  threads.emplace_back([&] { parkElsewhere(fds[0]); });

  // The threads may still be on their way into read; ask again until they are all there.
  std::vector<int> counts;
  AllStacks stacks;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < giveUp) {
    stacks = CaptureAllStacks(std::chrono::milliseconds(500));
    counts = countsNaming(stacks, {"parkHere", "parkElsewhere"});
    if (counts == std::vector<int>{3, 1}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(fds[1]);
  EXPECT_EQ(counts, (std::vector<int>{3, 1}));
  EXPECT_EQ(stacks.silent, 0);
  const std::string text = AllStacksText(stacks);
  EXPECT_THAT(text, testing::StartsWith("threads: total 5\n3 @ 0x"));
  EXPECT_THAT(text, HasSubstr("parkHere"));
  EXPECT_THAT(text, HasSubstr("\n1 @ 0x"));
}

TEST(CaptureAllStacksTest, CountsThreadsThatBlockTheSignalAsSilent) {
  SKIP_UNDER_THREAD_SANITIZER();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::jthread blocked([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kAnswerSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    parkHere(fds[0]);
  });
  AllStacks stacks;
  for (int attempt = 0; attempt < 100 && stacks.silent == 0; ++attempt) {  // until it blocks
    stacks = CaptureAllStacks(std::chrono::milliseconds(20));
  }
  close(fds[1]);
  EXPECT_EQ(stacks.silent, 1);
  EXPECT_THAT(AllStacksText(stacks), HasSubstr(", 1 silent\n"));
}

TEST(CaptureAllStacksTest, AloneGivesTheCallersStack) {
  const AllStacks stacks = CaptureAllStacks();
  const int line = __LINE__ - 1;
  ASSERT_EQ(stacks.groups.size(), 1u);
  EXPECT_EQ(stacks.groups[0].threads, 1);
  EXPECT_THAT(framesOf(stacks.groups[0]),
              HasSubstr("\tplatform/stack/all_threads_test.cc:" + std::to_string(line) + " +0x"));
}

}  // namespace
}  // namespace tavrel::platform::stack
