#include "platform/vxr/conn.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/guarded.h"
#include "platform/text/format.h"
#include "platform/vxr/methods.h"

namespace tavrel::platform::vxr {

using nlohmann::json;

const Error& ErrClosing() {
  static const Error err = Error::New("vxr: the connection is closing");
  return err;
}

const Error& ErrSessionDetached() {
  static const Error err = Error::New("vxr: the session has been detached");
  return err;
}

namespace internal {

// A call waiting for its reply. Whoever removes it from ConnState::calls completes it.
struct PendingCall {
  explicit PendingCall(std::string_view s) : session(s) {}

  const std::string session;
  Signal done;  // closed once err or result is set
  Error err;
  json result;
};

struct ConnState {
  explicit ConnState(std::unique_ptr<MessageConn> c) : conn(std::move(c)) {}

  const std::unique_ptr<MessageConn> conn;
  std::mutex write_mu;   // held while an id is assigned and its request written
  uint64_t last_id = 0;  // guarded by write_mu
  std::mutex mu;
  bool closed = false;  // guarded by mu; Close has been called
  Error err;            // guarded by mu; why the connection no longer serves calls
  std::unordered_map<uint64_t, std::shared_ptr<PendingCall>> calls;                 // guarded by mu
  std::unordered_multimap<std::string, std::shared_ptr<Subscription>> subscribers;  // guarded by mu
  // The sessions that have ended, with the error of calls on them.
  std::unordered_map<std::string, Error> ended_sessions;  // guarded by mu
};

}  // namespace internal

namespace {

using internal::ConnState;
using internal::PendingCall;
using internal::Subscription;

void complete(PendingCall& call, Error err, json result) {
  call.err = std::move(err);
  call.result = std::move(result);
  call.done.Close();
}

void endStream(Subscription& sub, Error err) {
  sub.err = std::move(err);
  sub.events.Close();
}

// Fails every waiting call and ends every stream with s.err. REQUIRES: s.mu held, s.err set.
void failAllLocked(ConnState& s) {
  for (auto& [id, call] : s.calls) complete(*call, s.err, nullptr);
  s.calls.clear();
  for (auto& [method, sub] : s.subscribers) endStream(*sub, s.err);
  s.subscribers.clear();
}

// Ends session with err: fails its waiting calls, ends its streams and refuses later use.
// REQUIRES: s.mu held.
void endSessionLocked(ConnState& s, const std::string& session, const Error& err) {
  s.ended_sessions[session] = err;
  std::erase_if(s.calls, [&](auto& entry) {
    if (entry.second->session != session) return false;
    complete(*entry.second, err, nullptr);
    return true;
  });
  std::erase_if(s.subscribers, [&](auto& entry) {
    if (entry.second->session != session) return false;
    endStream(*entry.second, err);
    return true;
  });
}

// Why calls on session cannot go out; no error when they can. REQUIRES: s.mu held.
Error refusalLocked(const ConnState& s, const std::string& session) {
  if (s.err) return s.err;
  auto ended = s.ended_sessions.find(session);
  return ended == s.ended_sessions.end() ? Error() : ended->second;
}

// Stops waiting for the reply to id. False when the call has been completed already.
bool abandon(ConnState& s, uint64_t id) {
  std::lock_guard lock(s.mu);
  return s.calls.erase(id) > 0;
}

// {"id":id,"method":"method","params":<pieces>,"sessionId":"session"}\n, the params member left
// out when there are no params, and the sessionId member for the connection's own session.
std::string request(uint64_t id, std::string_view session, std::string_view method,
                    std::span<const std::string_view> params) {
  size_t params_size = 0;
  for (std::string_view piece : params) params_size += piece.size();
  std::string out;
  out.reserve(48 + method.size() + params_size);
  out += R"({"id":)";
  out += std::to_string(id);
  out += R"(,"method":")";
  out += method;
  out += '"';
  if (params_size > 0) {
    out += R"(,"params":)";
    for (std::string_view piece : params) out += piece;
  }
  if (!session.empty()) {
    out += R"(,"sessionId":)";
    out += json(session).dump();
  }
  out += "}\n";
  return out;
}

// The member key of obj moved out, or null when there is none.
json take(json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? json() : std::move(*it);
}

// The text of obj's member key: a string as it is, another value as JSON, nothing as "".
std::string memberText(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

Error rpcError(const json& e) {
  int64_t code = 0;
  if (e.is_object() && e.contains("code") && e["code"].is_number_integer()) {
    code = e["code"].get<int64_t>();
  }
  std::string data = memberText(e, "data");
  return Error::New(Sprintf("rpc error: %s (code = %d%s)", memberText(e, "message"), code,
                            data.empty() ? "" : ", data = " + data));
}

void deliverReply(ConnState& s, uint64_t id, json& msg) {
  std::lock_guard lock(s.mu);
  auto it = s.calls.find(id);
  if (it == s.calls.end()) return;  // nobody waits for it any more
  std::shared_ptr<PendingCall> call = std::move(it->second);
  s.calls.erase(it);
  auto err = msg.find("error");
  if (err != msg.end() && !err->is_null()) {
    complete(*call, rpcError(*err), nullptr);
  } else {
    complete(*call, Error(), take(msg, "result"));
  }
}

// Queues params for every live subscriber of method on session; streams whose context is done
// end here.
void deliverEvent(ConnState& s, const std::string& session, const std::string& method,
                  json params) {
  std::lock_guard lock(s.mu);
  std::vector<Subscription*> live;
  auto [it, last] = s.subscribers.equal_range(method);
  while (it != last) {
    if (Error err = it->second->ctx.Err()) {
      endStream(*it->second, err);
      it = s.subscribers.erase(it);
    } else {
      if (it->second->session == session) live.push_back(it->second.get());
      ++it;
    }
  }
  for (size_t i = 0; i + 1 < live.size(); ++i) live[i]->events.Send(params);
  if (!live.empty()) live.back()->events.Send(std::move(params));
}

// The text of obj's string member key; "" when there is none.
std::string stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Ends the session that a Target.detachedFromTarget event names, unless it has ended already.
void noteDetached(ConnState& s, const json& params) {
  if (!params.is_object()) return;
  std::string session = stringMember(params, "sessionId");
  if (session.empty()) return;
  std::lock_guard lock(s.mu);
  if (!s.ended_sessions.contains(session)) endSessionLocked(s, session, ErrSessionDetached());
}

// Hands one incoming message to its call or its streams. An object with a non-empty method is an
// event of the session its sessionId names; one with an id is a reply; anything else is dropped.
// Fails on a message that is not a JSON object, after which nothing on the connection can be
// trusted.
Error dispatch(ConnState& s, std::string_view text) {
  json msg = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return Error::New("vxr: received a message that is not a JSON object");
  auto method = msg.find("method");
  if (method != msg.end() && method->is_string() && !method->get_ref<std::string&>().empty()) {
    std::string name = std::move(method->get_ref<std::string&>());
    json params = take(msg, "params");
    if (name == kTargetDetachedFromTarget) noteDetached(s, params);
    deliverEvent(s, stringMember(msg, "sessionId"), name, std::move(params));
    return Error();
  }
  auto id = msg.find("id");
  if (id != msg.end() && id->is_number_unsigned()) deliverReply(s, id->get<uint64_t>(), msg);
  return Error();
}

// The reading task: runs until the connection ends, then fails what still waits on it.
void readLoop(ConnState& s) {
  Error err;
  while (!err) {
    Result<std::string> msg = s.conn->Read();
    err = msg.ok() ? dispatch(s, *msg) : msg.error();
  }
  {
    std::lock_guard lock(s.mu);
    if (!s.err) s.err = err;
    failAllLocked(s);
  }
  s.conn->Close();
}

}  // namespace

EventStream::~EventStream() {
  if (!sub_) return;
  std::lock_guard lock(conn_->mu);
  auto [it, last] = conn_->subscribers.equal_range(sub_->method);
  for (; it != last; ++it) {
    if (it->second == sub_) {
      conn_->subscribers.erase(it);
      return;
    }
  }
}

Result<json> EventStream::Recv() {
  Ready();
  if (next_) {
    json event = std::move(*next_);
    next_.reset();
    return event;
  }
  if (ended_) return sub_->err;
  return sub_->ctx.Err();
}

Conn::Conn(std::unique_ptr<MessageConn> conn)
    : state_(std::make_shared<ConnState>(std::move(conn))),
      reader_(Guarded([state = state_] { readLoop(*state); })) {}

Conn::~Conn() { static_cast<void>(Close()); }

Result<json> Conn::Call(const Context& ctx, std::string_view method, std::string_view params) {
  return Call(ctx, method, std::span<const std::string_view>(&params, 1));
}

Result<json> Conn::Call(const Context& ctx, std::string_view method,
                        std::span<const std::string_view> params) {
  return CallOn(ctx, {}, method, params);
}

Result<json> Conn::CallOn(const Context& ctx, std::string_view session, std::string_view method,
                          std::span<const std::string_view> params) {
  if (Error err = ctx.Err()) return err;
  ConnState& s = *state_;
  auto call = std::make_shared<PendingCall>(session);
  uint64_t id;
  {
    std::lock_guard write_lock(s.write_mu);
    {
      std::lock_guard lock(s.mu);
      if (Error err = refusalLocked(s, call->session)) return err;
      id = ++s.last_id;
      s.calls.emplace(id, call);
    }
    // When the write fails because the connection is closing, Close has completed the call.
    if (Error err = s.conn->Write(request(id, session, method, params)); err && abandon(s, id)) {
      return err;
    }
  }
  if (WaitAny({&call->done, &ctx.Done()}).Signalled(ctx.Done()) && abandon(s, id)) {
    return ctx.Err();
  }
  if (call->err) return call->err;
  return std::move(call->result);
}

Result<EventStream> Conn::Subscribe(const Context& ctx, std::string_view method,
                                    std::string_view session) {
  if (Error err = ctx.Err()) return err;
  auto sub = std::make_shared<Subscription>(ctx, std::string(session), std::string(method));
  std::lock_guard lock(state_->mu);
  if (Error err = refusalLocked(*state_, sub->session)) return err;
  state_->subscribers.emplace(sub->method, sub);
  return EventStream(state_, std::move(sub));
}

SessionEnd Conn::EndSession(std::string_view session) {
  const std::string id(session);
  std::lock_guard lock(state_->mu);
  if (state_->err) return SessionEnd::kClosed;
  auto ended = state_->ended_sessions.find(id);
  const SessionEnd found = ended == state_->ended_sessions.end()    ? SessionEnd::kEnded
                           : ended->second.Is(ErrSessionDetached()) ? SessionEnd::kDetached
                                                                    : SessionEnd::kClosed;
  endSessionLocked(*state_, id, ErrClosing());
  return found;
}

Error Conn::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return ErrClosing();
    state_->closed = true;
    state_->err = ErrClosing();
    failAllLocked(*state_);
  }
  state_->conn->Close();
  return Error();
}

}  // namespace tavrel::platform::vxr
