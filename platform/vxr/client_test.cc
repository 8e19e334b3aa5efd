/*
 * Drives the typed client over a real connection whose far end is a scripted peer, checking exact
 * request text, decoded replies, error wording and event streams. A typed call blocks until its
 * reply arrives, so tests that need an answer start the call on a second thread and play the
 * browser's side on the test thread. One table of operations feeds both the request test and the
 * error test. Once the connection is closed, calls and subscriptions fail without the peer, so
 * those checks run directly on the test thread.
 */
#include "platform/vxr/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "platform/vxr/methods.h"
#include "tests/support/vxr_peer.h"

namespace tavrel::platform::vxr {
namespace {

using nlohmann::json;

const Context bg = Context::Background();

// One typed call, its outcome reduced to its error.
struct Operation {
  // The name that error texts carry after the domain. It is no unique key: three rows are
  // CallFunctionOn with different parameters.
  std::string name;
  std::function<Error(const Client&)> call;
};

// Brings operations that return a Result to the same signature as those that return a bare Error,
// so one table can hold both.
template <class T>
Error errorOf(const Result<T>& r) {
  return r.error();
}

// Each operation of the client, with the parameters that its row in the wire table expects.
const Operation kOperations[] = {
    {"CreateTarget",
     [](const Client& c) {
       return errorOf(
           c.Target().CreateTarget(bg, {.url = "about:blank", .width = 800, .background = true}));
     }},
    {"ActivateTarget", [](const Client& c) { return c.Target().ActivateTarget(bg, {"T1"}); }},
    {"CloseTarget", [](const Client& c) { return c.Target().CloseTarget(bg, {"T1"}); }},
    {"Enable", [](const Client& c) { return c.Runtime().Enable(bg); }},
    {"AddBinding", [](const Client& c) { return c.Runtime().AddBinding(bg, {"sendWebMChunk"}); }},
    {"Evaluate",
     [](const Client& c) {
       // returnByValue is set to false on purpose: a set false is written to the request, while a
       // member left unset is omitted.
       return errorOf(c.Runtime().Evaluate(bg, {.expression = "({})", .returnByValue = false}));
     }},
    {"CallFunctionOn",
     [](const Client& c) {
       // An argument is JSON text, so a string value brings its own quotes. The request puts
       // awaitPromise before arguments.
       return errorOf(c.Runtime().CallFunctionOn(
           bg, {.functionDeclaration = "function(dataURL) { return this.addFrame(dataURL); }",
                .objectId = "o1",
                .arguments = {{R"("data:image/png;base64,iVBORw0K")"}},
                .awaitPromise = true}));
     }},
    {"CallFunctionOn",
     [](const Client& c) {
       return errorOf(c.Runtime().CallFunctionOn(
           bg, {.functionDeclaration = "function() { this.stop(); }", .objectId = "o1"}));
     }},
    {"CallFunctionOn",
     [](const Client& c) {
       // Without quotes the text 1 goes out as a number, and the second argument as an object.
       // With no objectId set, that member is left out.
       return errorOf(c.Runtime().CallFunctionOn(
           bg, {.functionDeclaration = "f", .arguments = {{"1"}, {R"({"a":[2]})"}}}));
     }},
    {"ReleaseObject", [](const Client& c) { return c.Runtime().ReleaseObject(bg, {"o1"}); }},
    {"CollectGarbage", [](const Client& c) { return c.HeapProfiler().CollectGarbage(bg); }},
};

TEST(ClientTest, WritesEachOperationsRequest) {
  // Rows follow the order of kOperations, and ids count from 1 on a new connection, so row i
  // carries id i + 1. An operation inserted in the middle renumbers all the rows after it.
  const std::string want[] = {
      R"j({"id":1,"method":"Target.createTarget","params":{"url":"about:blank","width":800,"background":true}})j",
      R"j({"id":2,"method":"Target.activateTarget","params":{"targetId":"T1"}})j",
      R"j({"id":3,"method":"Target.closeTarget","params":{"targetId":"T1"}})j",
      R"j({"id":4,"method":"Runtime.enable"})j",
      R"j({"id":5,"method":"Runtime.addBinding","params":{"name":"sendWebMChunk"}})j",
      R"j({"id":6,"method":"Runtime.evaluate","params":{"expression":"({})","returnByValue":false}})j",
      R"j({"id":7,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"function(dataURL) { return this.addFrame(dataURL); }","objectId":"o1","awaitPromise":true,"arguments":[{"value":"data:image/png;base64,iVBORw0K"}]}})j",
      R"j({"id":8,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"function() { this.stop(); }","objectId":"o1"}})j",
      R"j({"id":9,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","arguments":[{"value":1},{"value":{"a":[2]}}]}})j",
      R"j({"id":10,"method":"Runtime.releaseObject","params":{"objectId":"o1"}})j",
      R"j({"id":11,"method":"HeapProfiler.collectGarbage"})j",
  };
  // Catches a row missing from either table, but not two rows in a different order.
  static_assert(std::size(want) == std::size(kOperations));
  testsupport::VxrLink link;
  Client client(*link.conn);
  for (size_t i = 0; i < std::size(kOperations); ++i) {
    SCOPED_TRACE(want[i]);
    // The async policy is required: a deferred call would start only at get(), while NextRequest
    // below already waits for its request.
    auto call = std::async(std::launch::async, kOperations[i].call, client);
    std::string request = link.peer->NextRequest();
    // Compares the text rather than parsed JSON, so member order, omitted members and the closing
    // line feed all count.
    EXPECT_EQ(request, want[i] + "\n");
    // One reply serves every row: CreateTarget needs the targetId, and the other operations must
    // succeed with it as well.
    link.peer->Reply(json::parse(request)["id"].get<uint64_t>(), {{"targetId", "T1"}});
    Error err = call.get();
    EXPECT_FALSE(err) << err.Text();
  }
}

TEST(ClientTest, PrefixesErrorsWithDomainAndOperation) {
  testsupport::VxrLink link;
  Client client(*link.conn);
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    auto call = std::async(std::launch::async, op.call, client);
    json request = link.peer->NextCall();
    link.peer->ReplyError(request["id"].get<uint64_t>(), {{"code", -32000}, {"message", "m"}});
    std::string domain = request["method"].get<std::string>();
    // Keeps what precedes the dot: "Target.createTarget" gives "Target", hence "vxr.Target:
    // CreateTarget: rpc error: m (code = -32000)".
    domain = domain.substr(0, domain.find('.'));
    EXPECT_EQ(call.get().Text(),
              "vxr." + domain + ": " + op.name + ": rpc error: m (code = -32000)");
  }
  // The first Close returns no error. From here on calls are refused before anything is written,
  // so the loop below needs neither a second thread nor a reply.
  EXPECT_FALSE(link.conn->Close());
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    Error err = op.call(client);
    // The closing error must stay recognisable by identity under the prefixes added to its text.
    EXPECT_TRUE(err.Is(ErrClosing()));
    EXPECT_NE(err.Text().find(": " + op.name + ": vxr: the connection is closing"),
              std::string::npos)
        << err.Text();
  }
}

// Answers the next request with result and gives the typed call's outcome.
template <class F>
auto answer(testsupport::VxrLink& link, F call, const json& result) {
  auto pending = std::async(std::launch::async, call);
  link.peer->ReplyToNext(result);
  return pending.get();
}

TEST(ClientTest, DecodesReplies) {
  testsupport::VxrLink link;
  RuntimeDomain runtime = Client(*link.conn).Runtime();
  auto evaluate = [&] { return runtime.Evaluate(bg, {.expression = "x"}); };

  Result<EvaluateReply> reply =
      answer(link, evaluate, {{"result", {{"type", "object"}, {"objectId", "o7"}}}});
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->result.objectId, "o7");
  EXPECT_FALSE(reply->exceptionDetails);

  // A script that throws still makes a successful call: the exception arrives inside the reply,
  // not as the Result's error.
  reply = answer(link, evaluate,
                 {{"result", {{"type", "object"}}},
                  {"exceptionDetails",
                   {{"text", "Uncaught"},
                    {"exception", {{"type", "object"}, {"description", "ReferenceError: x"}}}}}});
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  // The new reply replaces the earlier one whole, so the "o7" from before must be gone.
  EXPECT_FALSE(reply->result.objectId);
  ASSERT_TRUE(reply->exceptionDetails);
  ASSERT_TRUE(reply->exceptionDetails->exception);
  EXPECT_EQ(reply->exceptionDetails->exception->description, "ReferenceError: x");

  reply = answer(link, evaluate, {{"result", {{"type", "number"}, {"value", 3}}}});
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->result.value, 3);

  Result<CreateTargetReply> target =
      answer(link, [&] { return Client(*link.conn).Target().CreateTarget(bg, {.url = "u"}); },
             {{"targetId", "ABC"}});
  ASSERT_TRUE(target.ok()) << target.error().Text();
  EXPECT_EQ(target->targetId, "ABC");
}

TEST(ClientTest, RejectsRepliesThatDoNotDecode) {
  testsupport::VxrLink link;
  Client client(*link.conn);
  Result<CreateTargetReply> target = answer(
      link, [&] { return client.Target().CreateTarget(bg, {.url = "u"}); }, json::object());
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // decoder's own wording open.
  EXPECT_EQ(target.error().Text().rfind("vxr.Target: CreateTarget: decode: ", 0), 0u)
      << target.error().Text();
  // The objectId is present but is a number where a string is expected.
  Result<EvaluateReply> reply =
      answer(link, [&] { return client.Runtime().Evaluate(bg, {.expression = "x"}); },
             {{"result", {{"objectId", 5}}}});
  EXPECT_EQ(reply.error().Text().rfind("vxr.Runtime: Evaluate: decode: ", 0), 0u)
      << reply.error().Text();
}

TEST(ClientTest, SendsLargeArgumentsAsTheyAre) {
  testsupport::VxrLink link;
  // 10 << 20 is 10,485,760 characters. The quotes belong to the value, which is passed as JSON
  // text.
  std::string url = "\"data:image/png;base64," + std::string(10 << 20, 'Q') + "\"";
  auto call = std::async(std::launch::async, [&] {
    return Client(*link.conn)
        .Runtime()
        .CallFunctionOn(bg, {.functionDeclaration = "f", .objectId = "o", .arguments = {{url}}});
  });
  std::string request = link.peer->NextRequest();
  // The first call on a new connection has id 1, so the huge request need not be parsed to answer
  // it.
  link.peer->Reply(1, json::object());
  EXPECT_TRUE(call.get().ok());
  // The argument must appear unchanged, byte for byte, between the surrounding pieces of the
  // request.
  EXPECT_EQ(
      request,
      R"({"id":1,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","objectId":"o","arguments":[{"value":)" +
          url + "}]}}\n");
}

TEST(BindingCalledStreamTest, ReceivesDecodedEventsUntilTheConnectionCloses) {
  testsupport::VxrLink link;
  Result<BindingCalledStream> stream = Client(*link.conn).Runtime().BindingCalled(bg);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  // Events go only to streams already subscribed when they arrive, so the subscription has to come
  // before this.
  link.peer->Event(kRuntimeBindingCalled, {{"name", "sendWebMChunk"},
                                           {"payload", R"({"data":"","done":true})"},
                                           {"executionContextId", 3}});
  // Lacks payload and executionContextId, which makes the second Recv fail to decode.
  link.peer->Event(kRuntimeBindingCalled, {{"name", "sendWebMChunk"}});
  Signal stop;
  // Nothing closes stop, so the wait ends through the queued event. Ready does not use the event
  // up: the Recv that follows still returns it.
  EXPECT_EQ(stream->Ready(stop).kind, WaitResult::kReady);
  Result<BindingCalledEvent> event = stream->Recv();
  ASSERT_TRUE(event.ok()) << event.error().Text();
  EXPECT_EQ(event->name, "sendWebMChunk");
  EXPECT_EQ(event->payload, R"({"data":"","done":true})");
  EXPECT_EQ(event->executionContextId, 3);

  // A decoding failure uses up its event but does not end the stream, so the next Recv moves on to
  // the closing error.
  event = stream->Recv();
  EXPECT_EQ(event.error().Text().rfind("vxr.Runtime: BindingCalled Recv: decode: ", 0), 0u)
      << event.error().Text();

  EXPECT_FALSE(link.conn->Close());
  EXPECT_EQ(stream->Recv().error().Text(),
            "vxr.Runtime: BindingCalled Recv: vxr: the connection is closing");
  // Subscribing fails without "Recv" in the prefix, which tells it apart from a failure while
  // receiving.
  EXPECT_EQ(Client(*link.conn).Runtime().BindingCalled(bg).error().Text(),
            "vxr.Runtime: BindingCalled: vxr: the connection is closing");
}

TEST(InspectorDomainTest, TargetCrashedGivesTheCrashesOfItsSessionOnly) {
  testsupport::VxrLink link;
  // The session needs no attaching first: the connection refuses only sessions that have ended,
  // and otherwise just compares ids.
  Result<EventStream> crashes = Client(*link.conn, "S1").Inspector().TargetCrashed(bg);
  ASSERT_TRUE(crashes.ok()) << crashes.error().Text();
  // Delivery compares the event's sessionId with the stream's session, so this one is passed over
  // for S1.
  link.peer->Send(R"({"method":"Inspector.targetCrashed","params":{},"sessionId":"S2"})");
  link.peer->Send(R"({"method":"Inspector.targetCrashed","params":{},"sessionId":"S1"})");
  Result<json> crash = crashes->Recv();
  ASSERT_TRUE(crash.ok()) << crash.error().Text();
  EXPECT_EQ(*crash, json::object());
  EXPECT_FALSE(link.conn->Close());
  // A closed connection refuses every session, including one that was never ended itself.
  EXPECT_EQ(Client(*link.conn, "S1").Inspector().TargetCrashed(bg).error().Text(),
            "vxr.Inspector: TargetCrashed: vxr: the connection is closing");
}

}  // namespace
}  // namespace tavrel::platform::vxr
