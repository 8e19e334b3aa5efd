#include "base/log/internal/level_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::base::log::internal {
namespace {

TEST(LevelCacheTest, StoresReplacesAndClears) {
  LevelCache cache;
  EXPECT_EQ(cache.find(0x1000), std::nullopt);
  cache.store(0x1000, 3);
  cache.store(0x2000, -1);
  EXPECT_EQ(cache.find(0x1000), 3);
  EXPECT_EQ(cache.find(0x2000), -1);
  cache.store(0x1000, 7);
  EXPECT_EQ(cache.find(0x1000), 7);
  cache.clear();
  EXPECT_EQ(cache.find(0x1000), std::nullopt);
  EXPECT_EQ(cache.find(0x2000), std::nullopt);
  cache.store(0x2000, 5);
  EXPECT_EQ(cache.find(0x2000), 5);
  EXPECT_EQ(cache.find(0x1000), std::nullopt);
}

TEST(LevelCacheTest, GrowsAndKeepsOneSlotPerKey) {
  LevelCache cache;
  constexpr int kKeys = 5000;
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i <= kKeys; ++i) cache.store(uintptr_t(i) * 16, i + round);
    for (int i = 1; i <= kKeys; ++i) {
      ASSERT_EQ(cache.find(uintptr_t(i) * 16), i + round) << i;
    }
    cache.clear();
  }
  EXPECT_EQ(cache.slotsUsed(), size_t{kKeys});
}

// Readers see either nothing or the level of the generation they started in; run under the
// thread sanitizer to check the publication of slots and tables.
TEST(LevelCacheTest, ReadersWhileOneWriterStoresGrowsAndClears) {
  LevelCache cache;
  std::mutex mu;
  std::atomic<bool> done{false};
  constexpr int kKeys = 2000;
  std::vector<std::jthread> readers;
  std::atomic<int> wrong{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (int i = 1; i <= kKeys; ++i) {
          // Every level ever stored for key i is i or -i.
          const std::optional<int32_t> level = cache.find(uintptr_t(i) * 8);
          if (level && *level != i && *level != -i) wrong.fetch_add(1);
        }
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    for (int i = 1; i <= kKeys; ++i) {
      std::lock_guard lock(mu);
      cache.store(uintptr_t(i) * 8, round % 2 == 0 ? i : -i);
    }
    std::lock_guard lock(mu);
    cache.clear();
  }
  done = true;
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tavrel::base::log::internal
