#include "platform/os/thread_number.h"

#include <unistd.h>

#include <atomic>

namespace tavrel::platform::os {
namespace {

int assignNumber() {
  if (gettid() == getpid()) return 1;  // the main thread, whenever it first asks
  static std::atomic<int> next{2};
  return next.fetch_add(1, std::memory_order_relaxed);  // only distinctness matters
}

}  // namespace

int ThreadNumber() {
  thread_local const int number = assignNumber();
  return number;
}

}  // namespace tavrel::platform::os
