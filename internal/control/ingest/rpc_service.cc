#include "control/ingest/rpc_service.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <nlohmann/json.hpp>

#include "base/guard.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "control/api/caller.h"
#include "control/api/store_errors.h"
#include "control/auth/api_guard.h"
#include "control/ingest/ingest.h"
#include "db/db.h"
#include "db/sensors.h"
#include "http/http_server.h"
#include "ingest/intake.h"
#include "ingest/metric_store.h"
#include "metric_service.grpc.pb.h"

namespace bc::control {

// ---------------------------------------------------------------- service

class MetricServiceImpl final : public brindlecot::MetricService::Service {
 public:
  MetricServiceImpl(db::DB* db, ingest::WSHub* hub, std::string secret, db::LastUseRecorder* recorder)
      : db_(db), hub_(hub), secret_(std::move(secret)), recorder_(recorder) {}

  grpc::Status GetConfig(grpc::ServerContext* call, const brindlecot::GetConfigArgs* args,
                         brindlecot::GetConfigReply* reply) override;
  grpc::Status PushMetric(grpc::ServerContext* call, const brindlecot::PushMetricArgs* args,
                          brindlecot::PushMetricReply* reply) override;

 private:
  // The credentials of the call, and whether they reach the sensor; nullopt
  // when the call may go on.
  std::optional<grpc::Status> Admit(const Context& ctx, grpc::ServerContext* call,
                                    const std::string& sensor_id);
  grpc::Status GetConfigUnguarded(const Context& ctx, grpc::ServerContext* call,
                                  const brindlecot::GetConfigArgs* args,
                                  brindlecot::GetConfigReply* reply);
  grpc::Status PushMetricUnguarded(const Context& ctx, grpc::ServerContext* call,
                                   const brindlecot::PushMetricArgs* args,
                                   brindlecot::PushMetricReply* reply);

  db::DB* const db_;
  ingest::WSHub* const hub_;
  const std::string secret_;
  db::LastUseRecorder* const recorder_;
};

namespace {

std::string Metadata(const grpc::ServerContext* call, const char* key) {
  const auto& md = call->client_metadata();
  auto it = md.find(key);
  if (it == md.end()) return std::string();
  return std::string(it->second.data(), it->second.size());
}

grpc::StatusCode CodeOf(int http_status) {
  switch (http_status) {
    case 401: return grpc::StatusCode::UNAUTHENTICATED;
    case 403: return grpc::StatusCode::PERMISSION_DENIED;
    default: return grpc::StatusCode::INTERNAL;
  }
}

}  // namespace

std::optional<grpc::Status> MetricServiceImpl::Admit(const Context& ctx, grpc::ServerContext* call,
                                                     const std::string& sensor_id) {
  std::string tenant_header = Metadata(call, "x-tenant-id");
  auto who = AuthenticateMachine(ctx, secret_, db_, recorder_, Metadata(call, "x-control-secret"),
                                 Metadata(call, "x-api-key"), tenant_header);
  if (!who) return grpc::Status(CodeOf(who.error().status), who.error().message);
  if (who->scope != kAuthScopeAPIKey) return std::nullopt;
  std::string tenant = who->tenant_id.empty() ? std::string() : tenant_header;
  if (tenant.empty()) tenant = who->tenant_id;
  if (auto refusal = AuthorizeIngest(*db_, ctx, who->scope, who->sensor_id, tenant, {sensor_id})) {
    return grpc::Status(CodeOf(refusal->status), refusal->message);
  }
  return std::nullopt;
}

namespace {

// The context of one call: it ends at the deadline the client set, so the
// work of a call whose client has given up stops with it. (gRPC's
// synchronous API tells of a cancelled call only when asked; the deadline is
// what a client sets to give up.)
std::pair<Context, CancelFunc> CallContext(const grpc::ServerContext& call) {
  const auto deadline = call.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) {
    return {Context::Background(), [] {}};
  }
  return WithTimeout(Context::Background(), deadline - std::chrono::system_clock::now());
}

// Runs `body` with the call's context. gRPC does not catch what a method
// throws (the process would end): a fault answers INTERNAL.
template <typename F>
grpc::Status Guarded(std::string_view method, const grpc::ServerContext& call, F&& body) noexcept {
  try {
    auto [ctx, cancel] = CallContext(call);
    auto status = body(ctx);
    cancel();
    return status;
  } catch (...) {
    LogCaughtException(fmt::format("[rpc-server] {}", method));
    return grpc::Status(grpc::StatusCode::INTERNAL, kInternalErrorText);
  }
}

}  // namespace

grpc::Status MetricServiceImpl::GetConfig(grpc::ServerContext* call,
                                          const brindlecot::GetConfigArgs* args,
                                          brindlecot::GetConfigReply* reply) {
  return Guarded("GetConfig", *call,
                 [&](const Context& ctx) { return GetConfigUnguarded(ctx, call, args, reply); });
}

grpc::Status MetricServiceImpl::PushMetric(grpc::ServerContext* call,
                                           const brindlecot::PushMetricArgs* args,
                                           brindlecot::PushMetricReply* reply) {
  return Guarded("PushMetric", *call,
                 [&](const Context& ctx) { return PushMetricUnguarded(ctx, call, args, reply); });
}

grpc::Status MetricServiceImpl::GetConfigUnguarded(const Context& ctx, grpc::ServerContext* call,
                                                   const brindlecot::GetConfigArgs* args,
                                                   brindlecot::GetConfigReply* reply) {
  const std::string& id = args->sensor_id();
  if (auto refusal = Admit(ctx, call, id)) return *refusal;
  if (db_ == nullptr) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "db not available");
  if (!IsUUID(id)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "sensor not found: sensor id is not a UUID");
  }
  auto sensor = db::SensorProbeConfigGet(*db_, ctx, id);
  if (!sensor) {
    if (sensor.error().Is(db::ErrNoRows())) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "sensor not found: " + db::ErrNoRows().Message());
    }
    Logf("[rpc-server] GetConfig sensor={}: {}", id, sensor.error());
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        std::string("sensor not found: ") + kInternalErrorText);
  }
  const std::string& sensor_id = sensor->id;
  const std::string& type = sensor->sensor_type;
  const std::optional<std::string>& config = sensor->config;
  const std::optional<std::string>& address = sensor->address;
  std::string target = address.value_or("");
  int64_t interval = 60;
  auto doc = nlohmann::json::parse(config.value_or(""), nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    if (auto it = doc.find("target"); it != doc.end() && it->is_string()) {
      target = it->get<std::string>();
    }
    if (auto it = doc.find("interval_seconds"); it != doc.end() && it->is_number()) {
      double v = std::trunc(it->get<double>());
      constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
      interval = v >= kMax ? std::numeric_limits<int64_t>::max()
                 : v <= -kMax ? std::numeric_limits<int64_t>::min()
                              : static_cast<int64_t>(v);
    }
  }
  auto* cfg = reply->mutable_config();
  cfg->set_sensor_id(sensor_id);
  cfg->set_plugin_name(type);
  cfg->set_target(target);
  cfg->set_interval_seconds(interval);
  return grpc::Status::OK;
}

grpc::Status MetricServiceImpl::PushMetricUnguarded(const Context& ctx, grpc::ServerContext* call,
                                                    const brindlecot::PushMetricArgs* args,
                                                    brindlecot::PushMetricReply* reply) {
  const brindlecot::MetricPoint& in = args->point();
  if (auto refusal = Admit(ctx, call, in.sensor_id())) return *refusal;
  models::MetricPoint p;
  p.sensor_id = in.sensor_id();
  p.plugin = in.plugin();
  p.target = in.target();
  p.value = in.value();
  p.unit = in.unit();
  p.status = in.status();
  p.message = in.message();
  for (const auto& [name, v] : in.channels()) p.channels[name] = v;
  if (!in.timestamp().empty()) {
    auto t = ParseRFC3339(in.timestamp());
    if (!t) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "persist metric: timestamp is not an RFC 3339 time");
    }
    p.timestamp = *t;
  }
  if (auto e = ingest::CheckStorablePoint(p)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "persist metric: " + e->Message());
  }
  if (db_ == nullptr) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "db not available");
  // An admitted point is stored whole, whatever the client's deadline: a
  // deadline passing between its rows would leave part of it behind.
  ingest::PersistResult r = ingest::Intake(*db_, hub_).Store(Context::Background(), {&p})[0];
  if (r.err) {
    Logf("[rpc-server] PushMetric sensor={}: {}", p.sensor_id, *r.err);
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        std::string("persist metric: ") + kInternalErrorText);
  }
  reply->set_ok(true);
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- server

namespace {

// A listening TCP socket on the address; "rpc listen <addr>: <cause>".
StatusOr<int> ListenTCP(std::string_view addr) {
  auto fail = [&](std::string cause) {
    return Fail(Errorf("rpc listen {}: {}", addr, cause));
  };
  auto split = http::SplitListenAddress(addr);
  if (!split) return Fail(Wrapf(split.error(), "rpc listen {}: {}", addr, split.error().Message()));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = split->host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string port = split->port.empty() ? "0" : split->port;
  int rc = ::getaddrinfo(split->host.empty() ? nullptr : split->host.c_str(), port.c_str(), &hints,
                         &res);
  if (rc != 0 && split->host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return fail(::gai_strerror(rc));
  int fd = -1;
  std::string cause = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      cause = ErrnoText(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && split->host.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    cause = ErrnoText(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return fail(cause);
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace

RPCServer::RPCServer(db::DB* db, ingest::WSHub* hub, std::string secret, db::LastUseRecorder* recorder)
    : service_(std::make_unique<MetricServiceImpl>(db, hub, std::move(secret), recorder)) {}

RPCServer::~RPCServer() {
  on_cancel_.Reset();
  Stop();
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Status RPCServer::Start(const Context& ctx, std::string_view addr) {
  if (server_) return Fail(Error::New("rpc register: the service is already started"));
  grpc::ServerBuilder builder;
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_) return Fail(Error::New("rpc register: the gRPC server did not start"));

  auto fd = ListenTCP(addr);
  if (!fd) return Fail(fd.error());
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(*fd);
    return Fail(Errorf("rpc listen {}: {}", addr, ErrnoText(errno)));
  }
  {
    std::lock_guard lk(mu_);
    listen_fd_ = *fd;
    wake_fd_ = wake;
  }
  port_ = LocalPort(*fd);
  Logf("[rpc-server] listening on {} (gRPC, protobuf)", addr);
  accept_task_ = std::thread([this] {
    // Accepting goes on after a fault; only Stop ends the loop.
    while (!RunGuarded("[rpc-server] accept", [this] { AcceptLoop(); })) {
    }
  });
  on_cancel_ = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(wake_fd_, &one, sizeof one);
      (void)n;
    }
  });
  return Ok();
}

void RPCServer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(wake_fd_, &one, sizeof one);
      (void)n;
    }
  }
  if (accept_task_.joinable()) accept_task_.join();
}

void RPCServer::AcceptLoop() {
  int lfd, wfd;
  {
    std::lock_guard lk(mu_);
    lfd = listen_fd_;
    wfd = wake_fd_;
  }
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Logf("[rpc-server] accept: {}", ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // gRPC drives the connection from its own pollers: non-blocking.
    int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: wait a little (or for Stop) and try again.
        pollfd w{wfd, POLLIN, 0};
        if (::poll(&w, 1, 50) > 0) break;
      }
      continue;
    }
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    grpc::AddInsecureChannelFromFd(server_.get(), conn);
  }
  std::lock_guard lk(mu_);
  ::close(listen_fd_);
  listen_fd_ = -1;
  port_ = 0;
}

}  // namespace bc::control
