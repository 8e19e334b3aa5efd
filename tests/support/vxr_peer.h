// The browser's side of a protocol connection, for tests of the protocol client: reads the
// requests the client writes and answers them with replies, errors and events.
//
// One test thread drives a VxrPeer or a VxrLink; neither is meant to be shared between threads.
#ifndef TAVREL_TESTS_SUPPORT_VXR_PEER_H_
#define TAVREL_TESTS_SUPPORT_VXR_PEER_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "platform/transport/message_conn.h"
#include "platform/vxr/conn.h"

namespace tavrel::testsupport {

class VxrPeer {
 public:
  explicit VxrPeer(std::unique_ptr<platform::MessageConn> conn) : conn_(std::move(conn)) {}

  // The next message the client wrote, byte for byte; "" (and a test failure) once the
  // connection has ended.
  std::string NextRequest();
  // The next request parsed, with its trailing line feed checked; null once the connection has
  // ended.
  nlohmann::json NextCall();

  void Reply(uint64_t id, const nlohmann::json& result);
  void ReplyError(uint64_t id, const nlohmann::json& error);
  void Event(std::string_view method, const nlohmann::json& params);
  // Sends text as one message, as it is.
  void Send(std::string_view text);

  // Answers the next request with result and returns the request.
  nlohmann::json ReplyToNext(const nlohmann::json& result);

  platform::MessageConn& conn() { return *conn_; }

 private:
  std::unique_ptr<platform::MessageConn> conn_;
};

// A protocol connection over an in-memory pair, and the peer that plays the browser at its
// other end.
struct VxrLink {
  VxrLink();

  // Returns once conn's reading task has handled every message that peer sent before: makes a
  // call and answers it.
  void Sync();

  std::unique_ptr<platform::vxr::Conn> conn;
  std::unique_ptr<VxrPeer> peer;
};

}  // namespace tavrel::testsupport

#endif  // TAVREL_TESTS_SUPPORT_VXR_PEER_H_
