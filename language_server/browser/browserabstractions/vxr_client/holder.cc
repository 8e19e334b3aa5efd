/*
 * Implements Holder on top of a shared protocol connection and a session id, where an empty id
 * means the connection's own session. NewHolder and NewHolderOn create that first Holder, and
 * AttachToTarget derives others that share its connection. Close depends on the id: it shuts the
 * connection or ends just the one session.
 */
#include "language_server/browser/browserabstractions/vxr_client/holder.h"

#include "platform/vxr/methods.h"
#include "platform/websocket/websocket.h"

namespace tavrel::vxrclient {

namespace vxr = platform::vxr;
using platform::Context;
using platform::Error;
using platform::Result;

void to_json(nlohmann::ordered_json& j, const createTargetArgsWithHidden& args) {
  vxr::to_json(j, static_cast<const vxr::CreateTargetArgs&>(args));
  if (args.hidden) j["hidden"] = *args.hidden;
}

Result<vxr::CreateTargetReply> Holder::CreateHiddenTarget(const Context& ctx,
                                                          std::string_view url) const {
  createTargetArgsWithHidden args;
  args.url = url;
  args.background = true;
  args.hidden = true;
  const std::string params = vxr::ParamsText(args);
  // The piece is a view into params, which must therefore outlive the call.
  const std::string_view pieces[] = {params};
  Result<nlohmann::json> result = conn->CallOn(ctx, sessionId, vxr::kTargetCreateTarget, pieces);
  if (!result.ok()) return result.error();
  return vxr::Decode<vxr::CreateTargetReply>(*result);
}

Result<Holder> Holder::AttachToTarget(const Context& ctx, std::string_view targetId) const {
  Result<vxr::AttachToTargetReply> attached =
      Client().Target().AttachToTarget(ctx, {.targetId = std::string(targetId), .flatten = true});
  if (!attached.ok()) return attached.error();
  // Copies the shared pointer, so the connection stays alive for this session even if the
  // browser's Holder is destroyed first.
  return Holder(conn, std::move(attached->sessionId));
}

Error Holder::Close() {
  // Also the case for a Holder that has been moved from.
  if (!conn) return Error();
  if (sessionId.empty()) return conn->Close();
  switch (conn->EndSession(sessionId)) {
    case vxr::SessionEnd::kEnded: {
      // The session has already ended on this side, so the detach goes out on the connection's own
      // session and names the ended one in its parameters. The fresh context bounds the wait.
      auto [ctx, cancel] = platform::WithTimeout(Context::Background(), kDetachTimeout);
      (void)vxr::Client(*conn).Target().DetachFromTarget(ctx, {sessionId});
      return Error();
    }
    case vxr::SessionEnd::kDetached:
      return Error();
    case vxr::SessionEnd::kClosed:
      break;
  }
  return vxr::ErrClosing();
}

Result<Holder> NewHolder(const Context& ctx, std::string_view url, const platform::Dialer& dialer) {
  Result<std::unique_ptr<platform::MessageConn>> conn =
      dialer ? dialer(ctx, url)
             : platform::websocket::Dial(ctx, url,
                                         {.write_buffer_size = kWriteBufferSize,
                                          .compression = true,
                                          .dial_timeout = kDialTimeout});
  if (!conn.ok()) return conn.error().Wrap("dial VXR WebSocket endpoint");
  return NewHolderOn(std::move(conn).value());
}

Holder NewHolderOn(std::unique_ptr<platform::MessageConn> conn) {
  return Holder(std::make_unique<vxr::Conn>(std::move(conn)));
}

}  // namespace tavrel::vxrclient
