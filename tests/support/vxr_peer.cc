/*
 * Plays the far end of a protocol connection by layering JSON calls, replies and events over raw
 * messages. Reads go through NextRequest and writes through Send, where a connection error becomes
 * a non-fatal test failure and the test runs on.
 */
#include "tests/support/vxr_peer.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/memory_conn.h"

namespace tavrel::testsupport {

using nlohmann::json;

std::string VxrPeer::NextRequest() {
  platform::Result<std::string> message = conn_->Read();
  EXPECT_TRUE(message.ok()) << "the connection ended: " << message.error().Text();
  return message.ok() ? std::move(message).value() : "";
}

json VxrPeer::NextCall() {
  std::string text = NextRequest();
  // Must precede back(), which is undefined on an empty string; nullptr converts to a JSON null.
  if (text.empty()) return nullptr;
  EXPECT_EQ(text.back(), '\n') << text;
  return json::parse(text);
}

void VxrPeer::Reply(uint64_t id, const json& result) {
  Send(json{{"id", id}, {"result", result}}.dump());
}

void VxrPeer::ReplyError(uint64_t id, const json& error) {
  Send(json{{"id", id}, {"error", error}}.dump());
}

void VxrPeer::Event(std::string_view method, const json& params) {
  Send(json{{"method", method}, {"params", params}}.dump());
}

void VxrPeer::Send(std::string_view text) {
  platform::Error err = conn_->Write(text);
  EXPECT_FALSE(err) << err.Text();
}

json VxrPeer::ReplyToNext(const json& result) {
  json call = NextCall();
  // Echoes the call's own id, so a call with id 7 gets a reply with id 7; a null call gets none.
  if (call.is_object()) Reply(call["id"].get<uint64_t>(), result);
  return call;
}

VxrLink::VxrLink() {
  MemoryConnPair pair = NewMemoryConnPair();
  conn = std::make_unique<platform::vxr::Conn>(std::move(pair.client));
  peer = std::make_unique<VxrPeer>(std::move(pair.peer));
}

void VxrLink::Sync() {
  // Call waits for its reply, so it needs its own thread; a deferred launch would not start until
  // get(), leaving ReplyToNext waiting for a request.
  auto call = std::async(std::launch::async, [this] {
    return conn->Call(platform::Context::Background(), "Sync.sync");
  });
  peer->ReplyToNext(json::object());
  EXPECT_TRUE(call.get().ok());
}

}  // namespace tavrel::testsupport
