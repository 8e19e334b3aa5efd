// Debugging sessions with the browser: a Holder is one protocol connection, to the browser-level
// endpoint or to one tab's page endpoint, with typed access to its Target and Runtime domains.
//
// A Holder owns its connection; closing or destroying the Holder closes it. Client(),
// CreateHiddenTarget and Close may be used from several threads at once, as the connection
// allows; moving or destroying a Holder must not race with any use of it.
#ifndef TAVREL_LANGUAGE_SERVER_BROWSER_BROWSERABSTRACTIONS_VXR_CLIENT_HOLDER_H_
#define TAVREL_LANGUAGE_SERVER_BROWSER_BROWSERABSTRACTIONS_VXR_CLIENT_HOLDER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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
  explicit Holder(std::unique_ptr<platform::vxr::Conn> conn) : conn(std::move(conn)) {}

  // Typed access to the connection. REQUIRES: the Holder has a connection.
  platform::vxr::Client Client() const { return platform::vxr::Client(*conn); }

  // Opens a tab on url, in the background and hidden. Fails with the protocol client's error as
  // it is, without the "vxr.Target: CreateTarget" prefix of the typed call. REQUIRES: the Holder
  // has a connection.
  [[nodiscard]] platform::Result<platform::vxr::CreateTargetReply> CreateHiddenTarget(
      const platform::Context& ctx, std::string_view url) const;

  // Closes the connection. Without connection, nothing to do; closing again reports
  // platform::vxr::ErrClosing().
  platform::Error Close();

 private:
  std::unique_ptr<platform::vxr::Conn> conn;
};

// Opens a Holder on the protocol endpoint url under ctx, through dialer when given; otherwise
// over a WebSocket with the kWriteBufferSize write buffer and per-message compression offered,
// within kDialTimeout. Nothing is sent yet. A failure is wrapped with "dial VXR WebSocket
// endpoint".
[[nodiscard]] platform::Result<Holder> NewHolder(const platform::Context& ctx, std::string_view url,
                                                 const platform::Dialer& dialer = nullptr);

}  // namespace tavrel::vxrclient

#endif  // TAVREL_LANGUAGE_SERVER_BROWSER_BROWSERABSTRACTIONS_VXR_CLIENT_HOLDER_H_
