// Debugging-protocol calls written as raw JSON text over a message connection, for tests and
// benchmarks that talk to the browser beneath the protocol client.
//
// Functions are safe to call from any thread, one call per connection at a time.
#ifndef TAVREL_TESTS_SUPPORT_RAW_CALL_H_
#define TAVREL_TESTS_SUPPORT_RAW_CALL_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/transport/message_conn.h"

namespace tavrel::testsupport {

// The request text {"id":id,"method":method,"params":params}, params being JSON text; without
// params when they are empty.
std::string CallText(uint64_t id, std::string_view method, std::string_view params = "");

// Writes the call and reads until its reply, skipping events and other replies. Returns the
// reply's result, or an error with the reply's error object as text, or the connection's error.
[[nodiscard]] platform::Result<nlohmann::json> RawCall(platform::MessageConn& conn, uint64_t id,
                                                       std::string_view method,
                                                       std::string_view params = "");

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_RAW_CALL_H_
