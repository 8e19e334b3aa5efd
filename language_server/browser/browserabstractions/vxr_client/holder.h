// Debugging sessions with the browser: a Holder is one protocol session with typed access to its
// Target and Runtime domains: a connection's own session (to the browser-level endpoint, or to
// one tab's page endpoint), or a session attached to a tab over the browser's connection.
//
// A Holder of a connection's own session owns the connection; closing the Holder closes it. A
// Holder of an attached session shares its browser Holder's connection, which lives until both
// are gone; closing it detaches the session only. Client(), CreateHiddenTarget, AttachToTarget
// and Close may be used from several threads at once, as the connection allows; moving or
// destroying a Holder must not race with any use of it.
#ifndef TAVREL_LANGUAGE_SERVER_BROWSER_BROWSERABSTRACTIONS_VXR_CLIENT_HOLDER_H_
#define TAVREL_LANGUAGE_SERVER_BROWSER_BROWSERABSTRACTIONS_VXR_CLIENT_HOLDER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/sync/context.h"
#include "platform/transport/message_conn.h"
#include "platform/vxr/client.h"
#include "platform/vxr/conn.h"

namespace tavrel::vxrclient {

// The WebSocket write buffer: the largest request frame sent (99 MiB).
inline constexpr size_t kWriteBufferSize = 103'809'024;
// The time that opening a connection (the TCP connection and the opening handshake) may take. A
// browser answers within milliseconds; an address whose peer listens but never answers would
// otherwise keep the caller waiting for ever.
inline constexpr std::chrono::seconds kDialTimeout{10};
// How long closing an attached session waits for the browser's Target.detachFromTarget reply.
inline constexpr std::chrono::seconds kDetachTimeout{5};

// Target.createTarget's parameters with the member hidden, which the typed client lacks.
struct createTargetArgsWithHidden : platform::vxr::CreateTargetArgs {
  std::optional<bool> hidden{};
};

// One flat object: the standard members, then hidden; unset members are left out.
void to_json(nlohmann::ordered_json& j, const createTargetArgsWithHidden& args);

class Holder {
 public:
  // A Holder without connection.
  Holder() = default;
  // The connection's own session.
  explicit Holder(std::unique_ptr<platform::vxr::Conn> conn) : conn(std::move(conn)) {}
  Holder(Holder&&) = default;
  Holder& operator=(Holder&&) = default;

  // Typed access to the session. REQUIRES: the Holder has a connection.
  platform::vxr::Client Client() const { return platform::vxr::Client(*conn, sessionId); }

  // Opens a tab on url, in the background and hidden. Fails with the protocol client's error as
  // it is, without the "vxr.Target: CreateTarget" prefix of the typed call. REQUIRES: the Holder
  // has a connection.
  [[nodiscard]] platform::Result<platform::vxr::CreateTargetReply> CreateHiddenTarget(
      const platform::Context& ctx, std::string_view url) const;

  // A Holder of a session attached to the tab targetId over this Holder's connection
  // (Target.attachToTarget with flatten): its calls carry the session's id and its event
  // streams take the session's events. Fails with the typed call's error. REQUIRES: the Holder
  // has a connection.
  [[nodiscard]] platform::Result<Holder> AttachToTarget(const platform::Context& ctx,
                                                        std::string_view targetId) const;

  // Closes the connection; a Holder of an attached session instead ends the session (its calls
  // and streams fail with platform::vxr::ErrClosing()) and, unless the browser has detached it
  // already, sends Target.detachFromTarget, waiting up to kDetachTimeout and ignoring the
  // result. Without connection, nothing to do; closing again, or after the shared connection
  // has closed, reports platform::vxr::ErrClosing().
  platform::Error Close();

 private:
  Holder(std::shared_ptr<platform::vxr::Conn> conn, std::string sessionId)
      : conn(std::move(conn)), sessionId(std::move(sessionId)) {}

  std::shared_ptr<platform::vxr::Conn> conn;
  std::string sessionId;  // empty for the connection's own session
};

// Opens a Holder on the protocol endpoint url under ctx, through dialer when given; otherwise
// over a WebSocket with the kWriteBufferSize write buffer and per-message compression offered,
// within kDialTimeout. Nothing is sent yet. A failure is wrapped with "dial VXR WebSocket
// endpoint".
[[nodiscard]] platform::Result<Holder> NewHolder(const platform::Context& ctx, std::string_view url,
                                                 const platform::Dialer& dialer = nullptr);

// A Holder on a connection that is open already, such as the launched browser's pipe. Nothing is
// sent yet.
Holder NewHolderOn(std::unique_ptr<platform::MessageConn> conn);

}  // namespace tavrel::vxrclient

#endif  // TAVREL_LANGUAGE_SERVER_BROWSER_BROWSERABSTRACTIONS_VXR_CLIENT_HOLDER_H_
