// The verbosity levels of call sites, read without a lock.
//
// Any thread may call find at any time. store and clear change the map; their callers hold one
// mutex of their own (verboseFlags.mu), so that there is one writer at a time. clear replaces
// the contents wholesale: it starts a new generation, and find answers only entries stored in the
// generation that it observes, so that no entry computed before a clear is ever found after it.
// The slots live in open-addressing tables that are never freed while the map lives (a reader may
// still be probing one); a table is replaced only when it grows, doubling, so all tables together
// take at most twice the newest. Keys are nonzero words that the caller picks, one per call site.
#ifndef TAVREL_BASE_LOG_INTERNAL_LEVEL_CACHE_H_
#define TAVREL_BASE_LOG_INTERNAL_LEVEL_CACHE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tavrel::base::log::internal {

class LevelCache {
 public:
  constexpr LevelCache() = default;
  LevelCache(const LevelCache&) = delete;
  LevelCache& operator=(const LevelCache&) = delete;

  // The level stored for key since the last clear. Lock-free.
  std::optional<int32_t> find(uintptr_t key) const;

  // Stores level for key, replacing an earlier entry. REQUIRES: the writers' mutex; key != 0.
  void store(uintptr_t key, int32_t level);

  // Forgets every entry. REQUIRES: the writers' mutex.
  void clear();

  // The number of keys that have a slot, from every generation. REQUIRES: the writers' mutex.
  size_t slotsUsed() const { return used_; }

 private:
  struct Table {
    struct Slot {
      // Written once, after entry; 0 while free.
      std::atomic<uintptr_t> key{0};
      std::atomic<uint64_t> entry{0};  // generation << 32 | level, read as one
    };

    explicit Table(size_t capacity) : mask(capacity - 1), slots(new Slot[capacity]) {}

    const size_t mask;  // capacity - 1, a power of two less one
    const std::unique_ptr<Slot[]> slots;
  };

  // The newest table, made or doubled when it has no room for one more key.
  Table& roomy();
  // Where key is, or the empty slot where it would go.
  static size_t probe(const Table& table, uintptr_t key);

  // Readers load the generation before the table: a clear that must start with a fresh table
  // publishes the table first, so a reader that sees the new generation also sees the new table.
  std::atomic<uint32_t> generation_{1};
  std::atomic<Table*> table_{nullptr};
  std::vector<std::unique_ptr<Table>> tables_;  // every table made, newest last
  size_t used_ = 0;                             // keys in the newest table
};

}  // namespace tavrel::base::log::internal

#endif  // TAVREL_BASE_LOG_INTERNAL_LEVEL_CACHE_H_
