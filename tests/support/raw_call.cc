/*
 * Builds a request as text and matches its reply by id on a message connection; messages read
 * while waiting for that reply are discarded, so a later call cannot see them.
 */
#include "tests/support/raw_call.h"

#include "platform/text/format.h"

namespace tavrel::testsupport {

std::string CallText(uint64_t id, std::string_view method, std::string_view params) {
  // Neither method nor params is escaped, so both must already be valid inside JSON.
  std::string text = platform::Sprintf("{\"id\":%d,\"method\":\"%s\"", id, method);
  if (!params.empty()) text.append(",\"params\":").append(params);
  return text.append("}");
}

platform::Result<nlohmann::json> RawCall(platform::MessageConn& conn, uint64_t id,
                                         std::string_view method, std::string_view params) {
  if (platform::Error err = conn.Write(CallText(id, method, params))) return err;
  for (;;) {
    platform::Result<std::string> message = conn.Read();
    if (!message.ok()) return message.error();
    // With exceptions off, malformed text parses to a discarded value, which is no object and is
    // skipped below.
    nlohmann::json reply = nlohmann::json::parse(*message, nullptr, false);
    if (!reply.is_object() || reply.value("id", nlohmann::json()) != id) continue;
    if (reply.contains("error")) {
      return platform::Error::New(platform::Sprintf("%s: %s", method, reply["error"].dump()));
    }
    return reply.value("result", nlohmann::json::object());
  }
}

}  // namespace tavrel::testsupport
