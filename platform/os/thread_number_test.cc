/*
 * Takes numbers on eight threads and on the main one, gathering those of the eight in a set whose
 * size would reveal a duplicate.
 */
#include "platform/os/thread_number.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavrel::platform::os {
namespace {

TEST(ThreadNumberTest, MainThreadIsOneAndOthersAreDistinctAndStable) {
  std::mutex mu;
  std::set<int> numbers;  // guarded by mu
  {
    // Leaving this block joins the threads, so the set is complete and needs no lock afterwards.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        const int first = ThreadNumber();
        EXPECT_EQ(ThreadNumber(), first);
        EXPECT_GT(first, 1);
        std::lock_guard lock(mu);
        numbers.insert(first);
      });
    }
  }
  EXPECT_EQ(numbers.size(), 8u);
  EXPECT_EQ(ThreadNumber(), 1);  // gtest runs tests on the main thread
}

}  // namespace
}  // namespace tavrel::platform::os
