#include "base/stackdump/testdata/nosymbols/nosymbols.h"

namespace {

// Counts the calls, so that each call is followed by work and keeps its frame.
volatile int calls = 0;

[[gnu::noinline]] void relay(void (*callback)(void*), void* arg) {
  callback(arg);
  calls = calls + 1;
}

}  // namespace

void stackdumpCallThrough(void (*callback)(void*), void* arg) {
  relay(callback, arg);
  calls = calls + 1;
}
