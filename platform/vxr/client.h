// Typed access to the Target, Runtime, HeapProfiler and Inspector domains of the debugging protocol
// over a Conn.
//
// The records mirror the protocol's parameter and reply objects as far as the encoder uses
// them; optional members are left out of a request when unset. A Client and its domains work
// on one session of their Conn: the connection's own, or one attached to a target. Every typed call
// turns a failure into the error "vxr.<Domain>: <Operation>: <cause>", e.g. "vxr.Target:
// ActivateTarget: ...". Client and the domain objects are small handles to their Conn, safe to use
// from any thread as the Conn is; they must not outlive it. A BindingCalledStream is read by one
// thread at a time.
#ifndef TAVREL_PLATFORM_VXR_CLIENT_H_
#define TAVREL_PLATFORM_VXR_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/text/format.h"
#include "platform/vxr/conn.h"

namespace tavrel::platform::vxr {

// In the parameter records, optional members default to unset, so that designated initializers
// name only what a call needs.
struct CreateTargetArgs {
  std::string url;
  std::optional<int64_t> width{};
  std::optional<int64_t> height{};
  std::optional<std::string> browserContextId{};
  std::optional<bool> enableBeginFrameControl{};
  std::optional<bool> newWindow{};
  std::optional<bool> background{};
  std::optional<bool> forTab{};
};

struct CreateTargetReply {
  std::string targetId;
};

struct ActivateTargetArgs {
  std::string targetId;
};

struct CloseTargetArgs {
  std::string targetId;
};

struct AttachToTargetArgs {
  std::string targetId;
  // One connection for every session: the session's messages carry its sessionId.
  std::optional<bool> flatten{};
};

struct AttachToTargetReply {
  std::string sessionId;
};

struct DetachFromTargetArgs {
  std::string sessionId;
};

struct AddBindingArgs {
  std::string name;
};

struct EvaluateArgs {
  std::string expression;
  std::optional<bool> returnByValue{};
  std::optional<bool> awaitPromise{};
};

struct RemoteObject {
  std::string type;
  std::optional<std::string> objectId;
  std::optional<std::string> description;
  nlohmann::json value;  // null unless returned by value
};

struct ExceptionDetails {
  std::string text;
  std::optional<RemoteObject> exception;
};

// The reply of Runtime.evaluate, and of Runtime.callFunctionOn, which has the same members.
struct EvaluateReply {
  RemoteObject result;
  std::optional<ExceptionDetails> exceptionDetails;
};
using CallFunctionOnReply = EvaluateReply;

struct CallArgument {
  // The argument's value as JSON text, put into the request as it is: a text argument is written
  // between two double quotes by the caller, so that megabytes of it go out without a JSON copy.
  std::string value;
};

struct CallFunctionOnArgs {
  std::string functionDeclaration;
  std::optional<std::string> objectId{};
  std::vector<CallArgument> arguments{};  // left out when empty
  std::optional<bool> returnByValue{};
  std::optional<bool> awaitPromise{};
};

struct ReleaseObjectArgs {
  std::string objectId;
};

// The params of the Runtime.bindingCalled event.
struct BindingCalledEvent {
  std::string name;
  std::string payload;
  int64_t executionContextId = 0;
};

// JSON forms of the records. Replies are read leniently: a missing member stays empty, except
// targetId, name and payload, which are required.
void to_json(nlohmann::ordered_json& j, const CreateTargetArgs& args);
void from_json(const nlohmann::json& j, CreateTargetReply& reply);
void from_json(const nlohmann::json& j, AttachToTargetReply& reply);
void from_json(const nlohmann::json& j, RemoteObject& object);
void from_json(const nlohmann::json& j, ExceptionDetails& details);
void from_json(const nlohmann::json& j, EvaluateReply& reply);
void from_json(const nlohmann::json& j, BindingCalledEvent& event);

// The JSON text of params as requests carry it; invalid UTF-8 in a text is replaced.
std::string ParamsText(const nlohmann::ordered_json& params);

// The record T decoded from a call's result or an event's params. Fails on a member of the wrong
// type or a missing required one, with "decode: <why>".
template <class T>
[[nodiscard]] Result<T> Decode(const nlohmann::json& j) {
  try {
    return j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Error::New(Sprintf("decode: %s", e.what()));
  }
}

// The events of Runtime.bindingCalled. Move-only.
class BindingCalledStream {
 public:
  explicit BindingCalledStream(EventStream events) : events_(std::move(events)) {}

  // As EventStream::Ready.
  template <class... Signals>
  WaitResult Ready(const Signals&... signals) {
    return events_.Ready(signals...);
  }
  // The next event, waiting for it; fails as EventStream::Recv or on an event that does not
  // decode, with "vxr.Runtime: BindingCalled Recv: <cause>".
  [[nodiscard]] Result<BindingCalledEvent> Recv();

 private:
  EventStream events_;
};

class TargetDomain {
 public:
  TargetDomain(Conn& conn, std::string session) : conn_(&conn), session_(std::move(session)) {}

  [[nodiscard]] Result<CreateTargetReply> CreateTarget(const Context& ctx,
                                                       const CreateTargetArgs& args) const;
  Error ActivateTarget(const Context& ctx, const ActivateTargetArgs& args) const;
  Error CloseTarget(const Context& ctx, const CloseTargetArgs& args) const;
  [[nodiscard]] Result<AttachToTargetReply> AttachToTarget(const Context& ctx,
                                                           const AttachToTargetArgs& args) const;
  Error DetachFromTarget(const Context& ctx, const DetachFromTargetArgs& args) const;

 private:
  Conn* conn_;
  std::string session_;
};

class RuntimeDomain {
 public:
  RuntimeDomain(Conn& conn, std::string session) : conn_(&conn), session_(std::move(session)) {}

  Error Enable(const Context& ctx) const;
  Error AddBinding(const Context& ctx, const AddBindingArgs& args) const;
  [[nodiscard]] Result<EvaluateReply> Evaluate(const Context& ctx, const EvaluateArgs& args) const;
  [[nodiscard]] Result<CallFunctionOnReply> CallFunctionOn(const Context& ctx,
                                                           const CallFunctionOnArgs& args) const;
  Error ReleaseObject(const Context& ctx, const ReleaseObjectArgs& args) const;
  // Subscribes to Runtime.bindingCalled of this session under ctx (see Conn::Subscribe).
  [[nodiscard]] Result<BindingCalledStream> BindingCalled(const Context& ctx) const;

 private:
  Conn* conn_;
  std::string session_;
};

class HeapProfilerDomain {
 public:
  HeapProfilerDomain(Conn& conn, std::string session)
      : conn_(&conn), session_(std::move(session)) {}

  // Collects the page's garbage at once, with the memory that unreachable objects hold outside
  // the script heap.
  Error CollectGarbage(const Context& ctx) const;

 private:
  Conn* conn_;
  std::string session_;
};

class InspectorDomain {
 public:
  InspectorDomain(Conn& conn, std::string session) : conn_(&conn), session_(std::move(session)) {}

  // Subscribes to Inspector.targetCrashed of this session under ctx (see Conn::Subscribe): an
  // event comes when the target's renderer ends.
  [[nodiscard]] Result<EventStream> TargetCrashed(const Context& ctx) const;

 private:
  Conn* conn_;
  std::string session_;
};

class Client {
 public:
  // The typed calls on session of conn ("": the connection's own).
  explicit Client(Conn& conn, std::string session = {})
      : conn_(&conn), session_(std::move(session)) {}

  TargetDomain Target() const { return TargetDomain(*conn_, session_); }
  RuntimeDomain Runtime() const { return RuntimeDomain(*conn_, session_); }
  HeapProfilerDomain HeapProfiler() const { return HeapProfilerDomain(*conn_, session_); }
  InspectorDomain Inspector() const { return InspectorDomain(*conn_, session_); }

 private:
  Conn* conn_;
  std::string session_;
};

}  // namespace tavrel::platform::vxr

#endif  // TAVREL_PLATFORM_VXR_CLIENT_H_
