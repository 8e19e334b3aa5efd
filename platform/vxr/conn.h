// The debugging protocol's connection: calls, replies and event streams over one message
// connection.
//
// A Conn sends each call as one message {"id":N,"method":"...","params":{...}} followed by a
// line feed, with ids counted from 1, and runs one reading task that hands each reply to the
// call waiting for its id and each event to the streams subscribed to its method.
//
// Sessions: one connection may also carry the sessions attached to targets (Target.attachToTarget
// with flatten). A call on a session adds "sessionId":"<id>" to its request, and a stream on a
// session takes only the events that carry that sessionId; the empty session is the connection's
// own (the browser, or the one tab a page connection leads to). All methods of
// Conn are safe to call from any thread: ids are assigned and requests written under the
// connection's own lock. An EventStream is read by one thread at a time; it may outlive its Conn.
#ifndef TAVREL_PLATFORM_VXR_CONN_H_
#define TAVREL_PLATFORM_VXR_CONN_H_

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/transport/message_conn.h"

namespace tavrel::platform::vxr {

// The error of calls waiting on, or made after, a Conn that is being closed, and of calls on a
// session that has been ended.
const Error& ErrClosing();
// The error of calls waiting on, or made after, a session that the browser has detached
// (Target.detachedFromTarget).
const Error& ErrSessionDetached();

// What EndSession found.
enum class SessionEnd {
  kEnded,     // the session was live; it has been ended now
  kDetached,  // the browser had detached it already
  kClosed,    // it had been ended before, or the whole connection has
};

namespace internal {

struct ConnState;

// One subscriber's backlog of event params.
struct Subscription {
  Subscription(Context c, std::string s, std::string m)
      : ctx(std::move(c)), session(std::move(s)), method(std::move(m)) {}

  const Context ctx;
  const std::string session;
  const std::string method;
  Queue<nlohmann::json> events{kUnbounded};  // closed, by the connection, when the stream ends
  Error err;  // why the stream ended; written before events is closed
};

}  // namespace internal

// The events of one method, in arrival order, queued without bound. Move-only.
class EventStream {
 public:
  EventStream(EventStream&&) = default;
  EventStream& operator=(EventStream&&) = delete;
  // Unsubscribes: later events of the method are no longer kept for this stream.
  ~EventStream();

  // Waits until Recv has something to give (an event, or the stream's end: kReady) or one of
  // signals closes (kSignal, naming it).
  template <class... Signals>
  WaitResult Ready(const Signals&... signals);

  // The next event's params, waiting for it. Fails with the context's error once the stream's
  // context is done, and with the connection's error (ErrClosing() after Close) once the
  // connection has ended and the events queued before that have been received.
  [[nodiscard]] Result<nlohmann::json> Recv();

 private:
  friend class Conn;
  EventStream(std::shared_ptr<internal::ConnState> conn,
              std::shared_ptr<internal::Subscription> sub)
      : conn_(std::move(conn)), sub_(std::move(sub)) {}

  std::shared_ptr<internal::ConnState> conn_;
  std::shared_ptr<internal::Subscription> sub_;  // null once moved from
  std::optional<nlohmann::json> next_;           // taken from the queue by Ready, not yet given
  bool ended_ = false;                           // the queue is closed and drained
};

class Conn {
 public:
  // Takes over conn and starts reading from it.
  explicit Conn(std::unique_ptr<MessageConn> conn);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the connection and waits for the reading task to end.
  ~Conn();

  // Sends a call of method with params, the JSON object text of its parameters (empty: no
  // params member), and waits for the reply's result (null when the reply has none). Fails with
  // the reply's error as "rpc error: <message> (code = <code>[, data = <data>])", with ctx's
  // error once ctx is done (a request being written is finished first), with the message
  // connection's error when the request cannot be written, and at once when the connection has
  // ended.
  [[nodiscard]] Result<nlohmann::json> Call(const Context& ctx, std::string_view method,
                                            std::string_view params = {});
  // As above with params made of the concatenated pieces, which are written straight into the
  // request's one buffer: a multi-megabyte text in the parameters is copied once.
  [[nodiscard]] Result<nlohmann::json> Call(const Context& ctx, std::string_view method,
                                            std::span<const std::string_view> params);
  // As above on session ("": the connection's own). Fails at once, and while waiting, with the
  // session's end: ErrClosing() after EndSession, ErrSessionDetached() after the browser's detach.
  [[nodiscard]] Result<nlohmann::json> CallOn(const Context& ctx, std::string_view session,
                                              std::string_view method,
                                              std::span<const std::string_view> params);

  // The events of method on session ("": the connection's own) from now on until ctx is done,
  // the session or the connection ends. Fails at once when one of them has happened already.
  [[nodiscard]] Result<EventStream> Subscribe(const Context& ctx, std::string_view method,
                                              std::string_view session = {});

  // Ends session on this side: its waiting calls fail with ErrClosing(), its streams end, and
  // later calls on it fail at once. Sends nothing: detaching in the browser is the caller's
  // call.
  SessionEnd EndSession(std::string_view session);

  // Marks the connection closed, fails the waiting calls with ErrClosing(), ends every stream and
  // closes the message connection without a closing handshake. Closing again returns
  // ErrClosing().
  Error Close();

 private:
  std::shared_ptr<internal::ConnState> state_;
  std::jthread reader_;
};

// ---------------------------------------------------------------------------------------------
// Implementation.

template <class... Signals>
WaitResult EventStream::Ready(const Signals&... signals) {
  if (next_ || ended_) return {WaitResult::kReady};
  auto r = ReceiveOr(sub_->events, {static_cast<const Signal*>(&signals)..., &sub_->ctx.Done()});
  using R = decltype(r);
  if (r.kind == R::kItem) next_ = std::move(r.item);
  if (r.kind == R::kEnd) ended_ = true;
  // The context's signal comes last: when it fires, Recv is ready to fail.
  if (r.kind == R::kSignal && !r.Signalled(sub_->ctx.Done())) {
    return {WaitResult::kSignal, r.signal};
  }
  return {WaitResult::kReady};
}

}  // namespace tavrel::platform::vxr

#endif  // TAVREL_PLATFORM_VXR_CONN_H_
