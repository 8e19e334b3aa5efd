/*
 * Turns typed records into requests on a Conn and the JSON that comes back into records. A domain
 * method builds its params text and passes it, with its session, to callFor, which decodes the
 * reply, or to callForNothing, which drops it; both go through callOn and name the operation in
 * any error by way of typedError. Events take another path: a domain subscribes on the Conn and
 * returns a stream, and BindingCalledStream decodes each event as it is received. The domain
 * methods are const and keep nothing between calls.
 */
#include "platform/vxr/client.h"

#include <cctype>
#include <span>
#include <string_view>

#include "platform/vxr/methods.h"

namespace tavrel::platform::vxr {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

template <class T>
void putOptional(ordered_json& j, const char* key, const std::optional<T>& value) {
  // Tests whether the optional is set, not its value, so false and 0 are sent: a width of 0 goes
  // out as "width":0.
  if (value) j[key] = *value;
}

// j's member key; null when there is none or it is null.
const json* member(const json& j, const char* key) {
  // find also gives end() when j is not an object, so the lenient records then simply keep their
  // defaults. The pointer returned points into j and is valid only as long as j is.
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Decodes j's member key into out when there is one.
template <class T>
void getIfPresent(const json& j, const char* key, T& out) {
  // A missing or null member leaves out as it was; one of the wrong type throws, which Decode
  // turns into an error.
  if (const json* m = member(j, key)) m->get_to(out);
}

// Being more specialized, this overload is chosen for std::optional members, which stay unset when
// the member is missing or null.
template <class T>
void getIfPresent(const json& j, const char* key, std::optional<T>& out) {
  if (const json* m = member(j, key)) out = m->get<T>();
}

// cause wrapped as "vxr.Target: ActivateTarget<suffix>: <cause>" for method
// "Target.activateTarget".
Error typedError(std::string_view method, std::string_view suffix, const Error& cause) {
  // The method needs at least one character after its dot, as the first one is raised to upper
  // case below. Without a dot, npos + 1 wraps to 0 and both parts are the whole name.
  size_t dot = method.find('.');
  std::string operation(method.substr(dot + 1));
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  operation[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(operation[0])));
  return cause.Wrap(Sprintf("vxr.%s: %s%s", method.substr(0, dot), operation, suffix));
}

Result<json> callOn(Conn& conn, const std::string& session, const Context& ctx,
                    std::string_view method, std::span<const std::string_view> params) {
  return conn.CallOn(ctx, session, method, params);
}

Result<json> callOn(Conn& conn, const std::string& session, const Context& ctx,
                    std::string_view method, std::string_view params) {
  // The span points at this function's own parameter, so it is valid only until the call returns.
  return conn.CallOn(ctx, session, method, std::span<const std::string_view>(&params, 1));
}

// Calls method on session with params (a text or its pieces) and decodes the result into Reply.
template <class Reply, class Params>
Result<Reply> callFor(Conn& conn, const std::string& session, const Context& ctx,
                      std::string_view method, const Params& params) {
  // The type of params selects the overload: a std::string converts to the single text, a span
  // goes through as pieces.
  Result<json> result = callOn(conn, session, ctx, method, params);
  if (!result.ok()) return typedError(method, "", result.error());
  Result<Reply> reply = Decode<Reply>(*result);
  // The prefix is the same as for a failed call; the "decode: " that Decode puts into the cause
  // tells the two apart.
  if (!reply.ok()) return typedError(method, "", reply.error());
  return reply;
}

// Calls method with params and ignores what the reply carries.
Error callForNothing(Conn& conn, const std::string& session, const Context& ctx,
                     std::string_view method, std::string_view params = {}) {
  // A call without params passes one empty piece, not an empty span.
  Result<json> result = callOn(conn, session, ctx, method, params);
  return result.ok() ? Error() : typedError(method, "", result.error());
}

std::string targetIdParams(const std::string& targetId) {
  // The inner pair of a text and a value is what makes this an object, as in {"targetId":"T1"},
  // and not an array.
  return ParamsText(ordered_json{{"targetId", targetId}});
}

}  // namespace

// Lets CreateTarget hand its arguments straight to ParamsText, which converts them to JSON through
// this function. The assignment of url comes first because it replaces the whole of j.
void to_json(ordered_json& j, const CreateTargetArgs& args) {
  j = ordered_json{{"url", args.url}};
  putOptional(j, "width", args.width);
  putOptional(j, "height", args.height);
  putOptional(j, "browserContextId", args.browserContextId);
  putOptional(j, "enableBeginFrameControl", args.enableBeginFrameControl);
  putOptional(j, "newWindow", args.newWindow);
  putOptional(j, "background", args.background);
  putOptional(j, "forTab", args.forTab);
}

// at throws when targetId is missing, unlike getIfPresent, so Decode fails instead of returning a
// record without an id.
void from_json(const json& j, CreateTargetReply& reply) { j.at("targetId").get_to(reply.targetId); }

void from_json(const json& j, AttachToTargetReply& reply) {
  j.at("sessionId").get_to(reply.sessionId);
}

void from_json(const json& j, RemoteObject& object) {
  getIfPresent(j, "type", object.type);
  getIfPresent(j, "objectId", object.objectId);
  getIfPresent(j, "description", object.description);
  // A member that is missing and one that is null both leave value null; the record does not tell
  // them apart.
  getIfPresent(j, "value", object.value);
}

void from_json(const json& j, ExceptionDetails& details) {
  getIfPresent(j, "text", details.text);
  getIfPresent(j, "exception", details.exception);
}

// A script that throws still yields a successful Result, with exceptionDetails set, so callers
// have to look at that member besides ok().
void from_json(const json& j, EvaluateReply& reply) {
  getIfPresent(j, "result", reply.result);
  getIfPresent(j, "exceptionDetails", reply.exceptionDetails);
}

void from_json(const json& j, BindingCalledEvent& event) {
  j.at("name").get_to(event.name);
  j.at("payload").get_to(event.payload);
  getIfPresent(j, "executionContextId", event.executionContextId);
}

std::string ParamsText(const ordered_json& params) {
  // An indent of -1 gives compact text. With the default handler, dump would throw on invalid
  // UTF-8, and nothing on the request path here catches that.
  return params.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<BindingCalledEvent> BindingCalledStream::Recv() {
  Result<json> event = events_.Recv();
  // The suffix sets a failed receive, "BindingCalled Recv", apart from a failed subscription,
  // which reads just "BindingCalled".
  if (!event.ok()) return typedError(kRuntimeBindingCalled, " Recv", event.error());
  Result<BindingCalledEvent> decoded = Decode<BindingCalledEvent>(*event);
  if (!decoded.ok()) return typedError(kRuntimeBindingCalled, " Recv", decoded.error());
  return decoded;
}

Result<CreateTargetReply> TargetDomain::CreateTarget(const Context& ctx,
                                                     const CreateTargetArgs& args) const {
  return callFor<CreateTargetReply>(*conn_, session_, ctx, kTargetCreateTarget, ParamsText(args));
}

Error TargetDomain::ActivateTarget(const Context& ctx, const ActivateTargetArgs& args) const {
  return callForNothing(*conn_, session_, ctx, kTargetActivateTarget,
                        targetIdParams(args.targetId));
}

Error TargetDomain::CloseTarget(const Context& ctx, const CloseTargetArgs& args) const {
  return callForNothing(*conn_, session_, ctx, kTargetCloseTarget, targetIdParams(args.targetId));
}

Error RuntimeDomain::Enable(const Context& ctx) const {
  return callForNothing(*conn_, session_, ctx, kRuntimeEnable);
}

Error RuntimeDomain::AddBinding(const Context& ctx, const AddBindingArgs& args) const {
  return callForNothing(*conn_, session_, ctx, kRuntimeAddBinding,
                        ParamsText(ordered_json{{"name", args.name}}));
}

Result<AttachToTargetReply> TargetDomain::AttachToTarget(const Context& ctx,
                                                         const AttachToTargetArgs& args) const {
  ordered_json j{{"targetId", args.targetId}};
  putOptional(j, "flatten", args.flatten);
  return callFor<AttachToTargetReply>(*conn_, session_, ctx, kTargetAttachToTarget, ParamsText(j));
}

Error TargetDomain::DetachFromTarget(const Context& ctx, const DetachFromTargetArgs& args) const {
  // The sessionId in the params is the session to end; session_ is the one the request is sent on,
  // and the two may differ.
  return callForNothing(*conn_, session_, ctx, kTargetDetachFromTarget,
                        ParamsText(ordered_json{{"sessionId", args.sessionId}}));
}

Result<EvaluateReply> RuntimeDomain::Evaluate(const Context& ctx, const EvaluateArgs& args) const {
  ordered_json j{{"expression", args.expression}};
  putOptional(j, "returnByValue", args.returnByValue);
  putOptional(j, "awaitPromise", args.awaitPromise);
  return callFor<EvaluateReply>(*conn_, session_, ctx, kRuntimeEvaluate, ParamsText(j));
}

// The arguments' values go into the request as they are, after the other members.
Result<CallFunctionOnReply> RuntimeDomain::CallFunctionOn(const Context& ctx,
                                                          const CallFunctionOnArgs& args) const {
  // functionDeclaration is always written, so the object is never empty and the comma that starts
  // the arguments piece always follows a member.
  ordered_json j{{"functionDeclaration", args.functionDeclaration}};
  putOptional(j, "objectId", args.objectId);
  putOptional(j, "returnByValue", args.returnByValue);
  putOptional(j, "awaitPromise", args.awaitPromise);
  std::string head = ParamsText(j);
  head.pop_back();  // the closing brace, which comes after the arguments
  // The pieces are views into head and into args, so head must not change from here on, and both
  // must last until the call has returned.
  std::vector<std::string_view> pieces = {head};
  // For the values 1 and "a" the pieces add up to ,"arguments":[{"value":1},{"value":"a"} with the
  // last brace still to come. Each value must be one complete JSON text, since it is neither
  // checked nor escaped here.
  for (size_t i = 0; i < args.arguments.size(); ++i) {
    pieces.push_back(i == 0 ? R"(,"arguments":[{"value":)" : R"(},{"value":)");
    pieces.push_back(args.arguments[i].value);
  }
  // Closes the last argument and the list, which were opened only if there was an argument.
  if (!args.arguments.empty()) pieces.push_back("}]");
  pieces.push_back("}");
  return callFor<CallFunctionOnReply>(*conn_, session_, ctx, kRuntimeCallFunctionOn,
                                      std::span<const std::string_view>(pieces));
}

Error RuntimeDomain::ReleaseObject(const Context& ctx, const ReleaseObjectArgs& args) const {
  return callForNothing(*conn_, session_, ctx, kRuntimeReleaseObject,
                        ParamsText(ordered_json{{"objectId", args.objectId}}));
}

Result<BindingCalledStream> RuntimeDomain::BindingCalled(const Context& ctx) const {
  Result<EventStream> events = conn_->Subscribe(ctx, kRuntimeBindingCalled, session_);
  if (!events.ok()) return typedError(kRuntimeBindingCalled, "", events.error());
  return BindingCalledStream(std::move(events).value());
}

Error HeapProfilerDomain::CollectGarbage(const Context& ctx) const {
  return callForNothing(*conn_, session_, ctx, kHeapProfilerCollectGarbage);
}

Result<EventStream> InspectorDomain::TargetCrashed(const Context& ctx) const {
  // Unlike BindingCalled, this hands out the plain EventStream: its events stay undecoded JSON,
  // and errors from its later receives do not get the prefix that typedError adds.
  Result<EventStream> events = conn_->Subscribe(ctx, kInspectorTargetCrashed, session_);
  if (!events.ok()) return typedError(kInspectorTargetCrashed, "", events.error());
  return events;
}

}  // namespace tavrel::platform::vxr
