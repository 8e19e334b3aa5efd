#include "base/log/internal/level_cache.h"

#include <limits>

namespace tavrel::base::log::internal {
namespace {

constexpr size_t kFirstCapacity = 64;

// A slot's entry: the level and the generation that stored it, in one word so that a reader
// sees the two together.
uint64_t pack(uint32_t generation, int32_t level) {
  return uint64_t{generation} << 32 | static_cast<uint32_t>(level);
}
uint32_t generationOf(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
int32_t levelOf(uint64_t entry) { return static_cast<int32_t>(static_cast<uint32_t>(entry)); }

}  // namespace

size_t LevelCache::probe(const Table& table, uintptr_t key) {
  // Fibonacci hashing spreads the nearby addresses of call sites over the table.
  size_t i = static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15u) >> 32) & table.mask;
  for (;; i = (i + 1) & table.mask) {
    const uintptr_t k = table.slots[i].key.load(std::memory_order_acquire);
    if (k == key || k == 0) return i;
  }
}

std::optional<int32_t> LevelCache::find(uintptr_t key) const {
  const uint32_t generation = generation_.load(std::memory_order_acquire);
  const Table* table = table_.load(std::memory_order_acquire);
  if (table == nullptr) return std::nullopt;
  const Table::Slot& slot = table->slots[probe(*table, key)];
  // The acquiring load of the key in probe makes the entry stored before it visible.
  const uint64_t entry = slot.entry.load(std::memory_order_acquire);
  if (slot.key.load(std::memory_order_relaxed) != key || generationOf(entry) != generation) {
    return std::nullopt;
  }
  return levelOf(entry);
}

LevelCache::Table& LevelCache::roomy() {
  Table* table = table_.load(std::memory_order_relaxed);
  const size_t capacity = table == nullptr ? 0 : table->mask + 1;
  if ((used_ + 1) * 2 <= capacity) return *table;
  auto bigger = std::make_unique<Table>(capacity == 0 ? kFirstCapacity : capacity * 2);
  for (size_t i = 0; i < capacity; ++i) {
    const uintptr_t key = table->slots[i].key.load(std::memory_order_relaxed);
    if (key == 0) continue;
    Table::Slot& slot = bigger->slots[probe(*bigger, key)];
    slot.entry.store(table->slots[i].entry.load(std::memory_order_relaxed),
                     std::memory_order_relaxed);
    slot.key.store(key, std::memory_order_relaxed);
  }
  // Publishing the full table releases all of its slots at once.
  table_.store(bigger.get(), std::memory_order_release);
  tables_.push_back(std::move(bigger));
  return *tables_.back();
}

void LevelCache::store(uintptr_t key, int32_t level) {
  Table& table = roomy();
  Table::Slot& slot = table.slots[probe(table, key)];
  slot.entry.store(pack(generation_.load(std::memory_order_relaxed), level),
                   std::memory_order_release);
  if (slot.key.load(std::memory_order_relaxed) == 0) {
    slot.key.store(key, std::memory_order_release);
    ++used_;
  }
}

void LevelCache::clear() {
  const uint32_t generation = generation_.load(std::memory_order_relaxed);
  if (generation == std::numeric_limits<uint32_t>::max()) {
    // The generations would begin again at 1, whose entries may still be in the table: start
    // over with a table that has none.
    table_.store(nullptr, std::memory_order_release);
    used_ = 0;
    generation_.store(1, std::memory_order_release);
    return;
  }
  generation_.store(generation + 1, std::memory_order_release);
}

}  // namespace tavrel::base::log::internal
