// The control server's HTTP request path up to the handler: the bytes of a
// connection (one or more requests) go to the real HTTP server over
// loopback, through its request-line and header parser, the header and body
// caps, the path decoding and the router, the router-wide middleware and
// the token and role guards, to handlers that bind the body and read the
// query, cookies and path parameters. The client sends the input, ends its
// side and reads until the server closes: a request the server never ends
// shows up as a hang.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fuzz_input.h"
#include "control/api/caller.h"
#include "control/auth/guards.h"
#include "control/auth/token_cookie.h"
#include "control/auth/tokens.h"
#include "http/http_server.h"
#include "http/middleware.h"
#include "http/router.h"

namespace {

using namespace bc::control;

constexpr std::string_view kJWTSecret = "fuzz-jwt-secret";

void Bound(bc::http::Request& req, bc::http::Response& res) {
  nlohmann::json body;
  if (!bc::http::BindJSON(req, res, body, {"name"})) return;
  res.JSON(201, {{"name", body["name"]}, {"param", req.Param("id")}});
}

void Echo(bc::http::Request& req, bc::http::Response& res) {
  nlohmann::json out = {{"path", req.path},
                        {"query", req.Query("q")},
                        {"user", req.Value(caller_key::kUserID).value_or("")},
                        {"secure", IsSecureRequest(req)}};
  if (auto c = req.Cookie("theme")) out["cookie"] = *c;
  for (const auto& [k, v] : req.params) out[k] = v;
  res.JSON(200, out);
}

struct Served {
  bc::http::Router router;
  std::unique_ptr<bc::http::HttpServer> server;
  std::thread thread;
  uint16_t port = 0;

  Served() {
    router.Use(bc::http::Recovery());
    router.Use(bc::http::SecurityHeaders());
    router.NoRoute([](bc::http::Request&, bc::http::Response& res) { res.Error(404, "not found"); });
    bc::http::RouteGroup root = router.Root();
    root.GET("/health", [](bc::http::Request&, bc::http::Response& res) { res.JSON(200, {{"status", "ok"}}); });
    root.Handle("POST", "/small", {}, Bound, bc::http::RouteOptions{.max_body_bytes = 256});
    root.POST("/login", [](bc::http::Request& req, bc::http::Response& res) {
      SetTokenCookie(req, res, "t", std::chrono::seconds(60));
      Bound(req, res);
    });
    bc::http::RouteGroup v2 = router.Group("/api/v2", {RequireJWT(std::string(kJWTSecret))});
    v2.GET("/devices/:id", {RequireRole({kRoleAdmin, kRoleViewer})}, Echo);
    v2.PUT("/devices/:id", {RequireRole({kRoleAdmin})}, Bound);
    v2.GET("/devices/:id/sensors/:sensorId", Echo);
    v2.GET("/groups/tree", Echo);
    bc::http::RouteGroup ws = router.Group("/ws", {RequireJWT(std::string(kJWTSecret), QueryToken::kAccepted)});
    ws.GET("", Echo);

    bc::http::HttpServerOptions opts;
    opts.io_threads = 1;
    opts.workers = 1;
    opts.limits.read_header = std::chrono::milliseconds(500);
    opts.limits.read = std::chrono::milliseconds(500);
    opts.limits.write = std::chrono::milliseconds(500);
    opts.limits.idle = std::chrono::milliseconds(500);
    opts.limits.max_body_bytes = 64 << 10;
    server = std::make_unique<bc::http::HttpServer>(router, opts);
    if (auto st = server->Listen("127.0.0.1:0"); !st) bc::fuzz::Violated();
    port = server->LocalPort();
    thread = std::thread([this] { (void)server->Serve(); });
  }
};

Served& Server() {
  static Served* s = new Served();  // runs until the process ends
  return *s;
}

// One connection: the whole input, then end of input, then everything the
// server answers until it closes.
void Exchange(std::string_view in) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(Server().port);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  while (!in.empty()) {
    ssize_t n = ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server answered and closed early
    in.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Five seconds without the server closing: it kept the connection open
    // after its input ended.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) bc::fuzz::Violated();
    break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Exchange(bc::fuzz::Text(data, size));
  return 0;
}
