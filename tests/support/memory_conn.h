// An in-memory pair of message connections for tests: what one end writes, the other reads, in
// order and without bound.
//
// Each end follows the MessageConn contract (one reader and one writer at a time, Close from any
// thread). Closing either end ends both, as a dropped network connection would: pending and later
// Reads and Writes on both ends fail.
#ifndef TAVREL_TESTS_SUPPORT_MEMORY_CONN_H_
#define TAVREL_TESTS_SUPPORT_MEMORY_CONN_H_

#include <memory>

#include "platform/transport/message_conn.h"

namespace tavrel::testsupport {

struct MemoryConnPair {
  std::unique_ptr<platform::MessageConn> client;
  std::unique_ptr<platform::MessageConn> peer;
};

MemoryConnPair NewMemoryConnPair();

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_MEMORY_CONN_H_
