#include "control/server.h"

#include "base/log.h"
#include "control/http/http_server.h"
#include "control/http/middleware.h"
#include "control/ingest/nats_consumer.h"
#include "control/ingest/rpc_service.h"
#include "control/ingest/ws_hub.h"
#include "db/apikeys.h"
#include "db/db.h"
#include "notify/delivery_tasks.h"
#include "notify/notification_log.h"
#include "push/dispatcher.h"
#include "push/subscribe_limiter.h"
#include "push/subscription.h"
#include "webhooks/webhooks.h"
#include "discovery/runner.h"

namespace bc::control {

Server::Server(db::DB* db, std::string secret, std::string jwt_secret, ServerOptions opts)
    : db_(db), secret_(std::move(secret)), jwt_secret_(std::move(jwt_secret)), opts_(std::move(opts)) {
  if (db_ != nullptr) {
    key_uses_ = std::make_unique<db::LastUseRecorder>(*db_);
    discovery_jobs_ = std::make_unique<discovery::JobRunner>(*db_, opts_.discovery);
  }
  hub_ = std::make_shared<WSHub>();
  BuildNotifyParts();
}

void Server::BuildNotifyParts() {
  notify_log_ = std::make_unique<notify::NotificationLogWriter>(db_);
  push_policy_ = std::make_unique<push::EndpointPolicy>(push::EndpointPolicy::FromEnv());
  push_limiter_ = std::make_unique<push::SubscribeLimiter>(std::chrono::seconds(60), 10);
  if (db_ == nullptr) return;
  webhook_targets_ = std::make_unique<webhooks::DBAdapter>(*db_);
  webhook_tasks_ = std::make_unique<notify::DeliveryTasks>();
  webhook_sender_ = std::make_unique<webhooks::Sender>(
      webhook_targets_.get(),
      [tasks = webhook_tasks_.get()](std::function<void(const Context&)> task) { tasks->Start(std::move(task)); });
  push_store_ = std::make_unique<push::StoreAdapter>(*db_);
  auto d = push::BuildPushDispatcherFromEnv(push_store_.get());
  if (!d) {
    Logf("[push] browser push is off: {}", d.error());
  } else {
    push_ = std::move(*d);
  }
}

Server::~Server() {
  // Scans end first, recording what they found while the store is open.
  // Everything that announces ends before the hub, the hub before the HTTP
  // server whose connections it took over.
  discovery_jobs_.reset();
  rpc_srv_.reset();
  consumer_.reset();
  hub_.reset();
}

StatusOr<std::unique_ptr<Server>> Server::New(db::DB* db, std::string secret, std::string jwt_secret,
                                              ServerOptions opts) {
  std::unique_ptr<Server> s(new Server(db, std::move(secret), std::move(jwt_secret), std::move(opts)));
  // Router-wide middleware, on every route and on the fallback.
  s->router_.Use(Recovery());
  s->router_.Use(SecurityHeaders());
  s->RegisterRoutes();
  if (const auto& err = s->router_.Err()) return Fail(Error::Wrap("control: route table", *err));
  if (auto st = s->RegisterStaticFiles(); !st) return Fail(st.error());
  return s;
}

Handler Server::H(void (Server::*op)(Request&, Response&)) {
  return [this, op](Request& req, Response& res) { (this->*op)(req, res); };
}

Status Server::RegisterStaticFiles() {
  auto dist = FileTree(opts_.dashboard_files).Sub(kDashboardRoot);
  if (!dist) {
    return Fail(Error::WrapText("brindlecot-control: failed to sub web/dist embed: " + dist.error().Message(),
                                dist.error()));
  }
  router_.NoRoute(DashboardFallback(std::move(*dist)));
  return Ok();
}

Status Server::RegisterSSO() {
  RouteGroup sso = router_.Group("/api/v2/auth");
  if (ldap_config_) sso.POST("/ldap/login", {LoginLimiter()}, H(&Server::HandleLDAPLogin));
  if (oidc_provider_) {
    sso.GET("/oidc/login", H(&Server::HandleOIDCLogin));
    sso.GET("/oidc/callback", H(&Server::HandleOIDCCallback));
  }
  if (saml_middleware_) {
    sso.GET("/saml/metadata", H(&Server::HandleSAMLMetadata));
    sso.GET("/saml/login", H(&Server::HandleSAMLLogin));
    sso.POST("/saml/acs", H(&Server::HandleSAMLACS));
  }
  if (const auto& err = router_.Err()) return Fail(Error::Wrap("control: route table", *err));
  return Ok();
}

void Server::SetNATSConsumer(std::string url) {
  consumer_ = std::make_unique<NATSConsumer>(std::move(url), db_, hub_.get());
}

Status Server::StartRPC(const Context& ctx, std::string_view addr) {
  rpc_srv_ = std::make_unique<RPCServer>(db_, hub_.get(), secret_, key_uses_.get());
  return rpc_srv_->Start(ctx, addr);
}

Status Server::Start(std::string_view addr) {
  HttpServer* srv = nullptr;
  {
    std::lock_guard lk(srv_mu_);
    if (shut_down_) return Ok();
    http_srv_ = std::make_unique<HttpServer>(router_, opts_.http);
    srv = http_srv_.get();
    // The NATS consumer runs until Shutdown stops it.
    if (consumer_) consumer_->Start(Context::Background());
  }
  if (auto st = srv->Listen(addr); !st) return st;
  listen_port_ = srv->LocalPort();
  return srv->Serve();
}

Status Server::Shutdown(const Context& ctx) {
  HttpServer* srv = nullptr;
  {
    std::lock_guard lk(srv_mu_);
    shut_down_ = true;
    srv = http_srv_.get();
  }
  if (consumer_) consumer_->Stop();
  if (rpc_srv_) rpc_srv_->Stop();
  // Running scans end now and record what they found.
  if (discovery_jobs_) discovery_jobs_->Stop();
  if (srv == nullptr) return Ok();
  return srv->Shutdown(ctx);
}

}  // namespace bc::control
