// GET /api/v2/ws: the upgrade to the live-update websocket. The token guard
// has stored the browser's tenant; the origin is checked here, the rest of
// the handshake and the connection belong to the hub.
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/log.h"
#include "control/api/caller.h"
#include "control/server.h"
#include "ingest/ws_hub.h"

namespace bc::control {

namespace bhttp = boost::beast::http;

void Server::HandleWebSocket(http::Request& req, http::Response& res) {
  std::string tenant = CallerOf(req).tenant_id.value_or("");
  // A request that is no upgrade at all is answered here, like a refused
  // origin; the websocket layer checks the rest of the handshake.
  if (!boost::beast::websocket::is_upgrade(req.msg)) {
    LogLine("[ws] upgrade error: websocket: the client is not using the websocket protocol");
    res.Text(400, "text/plain; charset=utf-8", "Bad Request\n");
    return;
  }
  if (!ingest::WSOriginAllowed(req.Header("Origin"), req.Header("Host"))) {
    LogLine("[ws] upgrade error: websocket: request origin not allowed");
    res.Text(403, "text/plain; charset=utf-8", "Forbidden\n");
    return;
  }
  std::shared_ptr<ingest::WSHub> hub = hub_;
  res.TakeOver([hub, tenant = std::move(tenant)](boost::asio::ip::tcp::socket socket,
                                                  bhttp::request<bhttp::string_body> upgrade) mutable {
    hub->Accept(std::move(socket), std::move(upgrade), std::move(tenant));
  });
}

}  // namespace bc::control
