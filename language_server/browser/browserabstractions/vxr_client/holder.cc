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
  Result<nlohmann::json> result = conn->Call(ctx, vxr::kTargetCreateTarget, vxr::ParamsText(args));
  if (!result.ok()) return result.error();
  return vxr::Decode<vxr::CreateTargetReply>(*result);
}

Error Holder::Close() { return conn ? conn->Close() : Error(); }

Result<Holder> NewHolder(const Context& ctx, std::string_view url, const platform::Dialer& dialer) {
  Result<std::unique_ptr<platform::MessageConn>> conn =
      dialer ? dialer(ctx, url)
             : platform::websocket::Dial(ctx, url,
                                         {.write_buffer_size = kWriteBufferSize,
                                          .compression = true,
                                          .dial_timeout = kDialTimeout});
  if (!conn.ok()) return conn.error().Wrap("dial VXR WebSocket endpoint");
  return Holder(std::make_unique<vxr::Conn>(std::move(conn).value()));
}

}  // namespace tavrel::vxrclient
