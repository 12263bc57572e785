#include "control/server.h"

#include "alerting/delivery.h"
#include "base/log.h"
#include "base/sliding_limiter.h"
#include "control/auth/login_guards.h"
#include "control/ingest/rpc_service.h"
#include "db/apikeys.h"
#include "db/db.h"
#include "discovery/runner.h"
#include "http/http_server.h"
#include "http/middleware.h"
#include "identity/accounts.h"
#include "identity/audit_writer.h"
#include "identity/password.h"
#include "ingest/nats_consumer.h"
#include "ingest/ws_hub.h"
#include "notify/delivery_tasks.h"
#include "notify/dispatch.h"
#include "notify/fanout.h"
#include "notify/notification_log.h"
#include "notify/senders/builtin.h"
#include "push/dispatcher.h"
#include "push/subscribe_limiter.h"
#include "push/subscription.h"
#include "webhooks/webhooks.h"

namespace bc::control {

namespace {

// The alert engine's announcements as "alert" messages to the browsers of
// the alert's tenant.
class HubAnnouncer final : public alerting::AlertAnnouncer {
 public:
  explicit HubAnnouncer(std::shared_ptr<ingest::WSHub> hub) : hub_(std::move(hub)) {}
  void AnnounceAlert(const alerting::AlertAnnouncement& a) override {
    hub_->Broadcast(a.tenant_id, ingest::WSAlertMessage{a.alert_id, a.sensor_id, a.device_id, a.severity,
                                                a.message, a.suppressed});
  }

 private:
  std::shared_ptr<ingest::WSHub> hub_;
};

}  // namespace

Server::Server(db::DB* db, std::string secret, std::string jwt_secret, ServerOptions opts)
    : db_(db),
      secret_(std::move(secret)),
      jwt_secret_(std::move(jwt_secret)),
      opts_(std::move(opts)),
      captcha_(opts_.captcha) {
  if (db_ != nullptr) {
    key_uses_ = std::make_unique<db::LastUseRecorder>(*db_);
    hasher_ = std::make_unique<identity::PasswordHasher>(opts_.password_threads);
    accounts_ = std::make_unique<identity::Accounts>(*db_, *hasher_);
    if (opts_.audit_log) audit_ = std::make_unique<identity::AuditWriter>(*db_);
    reset_requests_ = std::make_unique<identity::PasswordResetRequests>(*db_, opts_.password_reset);
    discovery_jobs_ = std::make_unique<discovery::JobRunner>(*db_, opts_.discovery);
  }
  login_limiter_ = std::make_unique<identity::LoginLimiter>(opts_.login_limiter);
  hub_ = std::make_shared<ingest::WSHub>();
  engine_ = std::make_unique<alerting::AlertEngine>(db_, opts_.alerts);
  engine_->SetAnnouncer(std::make_shared<HubAnnouncer>(hub_));
  BuildNotifyParts();
}

void Server::BuildNotifyParts() {
  notify_log_ = std::make_unique<notify::NotificationLogWriter>(db_);
  push_policy_ = std::make_unique<push::EndpointPolicy>(push::EndpointPolicy::FromEnv());
  push_limiter_ = std::make_unique<push::SubscribeLimiter>(std::chrono::seconds(60), 10);
  test_alert_limiter_ =
      std::make_unique<SlidingLimiter>(SlidingLimiter::Options{.window = std::chrono::seconds(60), .max_requests = 3});
  if (db_ == nullptr) return;
  delivery_tasks_ = std::make_unique<notify::DeliveryTasks>();
  webhook_targets_ = std::make_unique<webhooks::DBAdapter>(*db_);
  webhook_sender_ = std::make_unique<webhooks::Sender>(
      webhook_targets_.get(),
      [tasks = delivery_tasks_.get()](std::function<void(const Context&)> task) { tasks->Start(std::move(task)); });
  push_store_ = std::make_unique<push::StoreAdapter>(*db_);
  auto d = push::BuildPushDispatcherFromEnv(push_store_.get());
  if (!d) {
    Logf("[push] browser push is off: {}", d.error());
  } else {
    push_ = std::move(*d);
  }

  notify::SenderEnv env;
  env.http = std::make_shared<notify::HttpPoster>();
  env.services = notify::ServiceAddresses::FromEnv();
  notifier_ = std::make_unique<notify::Notifier>(notify::senders::BuiltinSenders(env));
  fanout_ = std::make_unique<notify::ChannelFanout>(db_, *notifier_, *notify_log_, *delivery_tasks_,
                                                    notify::ChannelFanout::Options{});
  delivery_ = std::make_shared<alerting::Delivery>(alerting::DeliveryParts{.db = db_,
                                                                           .channels = fanout_.get(),
                                                                           .webhooks = webhook_sender_.get(),
                                                                           .push = push_.get(),
                                                                           .tasks = delivery_tasks_.get(),
                                                                           .log = notify_log_.get()});
  engine_->SetDelivery(delivery_);
  escalation_ = std::make_unique<alerting::EscalationScheduler>(db_, fanout_.get(), opts_.escalation);
  alerting::AddEscalation(*engine_, *escalation_);
  alerting::AddNotificationLogPruning(*engine_, *notify_log_);
}

Server::~Server() {
  // Scans end first, recording what they found while the store is open.
  // Everything that announces ends before the hub, the hub before the HTTP
  // server whose connections it took over.
  discovery_jobs_.reset();
  engine_.reset();
  rpc_srv_.reset();
  consumer_.reset();
  hub_.reset();
  if (delivery_tasks_) delivery_tasks_->Shutdown(std::chrono::milliseconds(0));
}

StatusOr<std::unique_ptr<Server>> Server::New(db::DB* db, std::string secret, std::string jwt_secret,
                                              ServerOptions opts) {
  std::unique_ptr<Server> s(new Server(db, std::move(secret), std::move(jwt_secret), std::move(opts)));
  // Router-wide middleware, on every route and on the fallback.
  s->router_.Use(http::Recovery());
  s->router_.Use(http::SecurityHeaders());
  s->RegisterRoutes();
  if (const auto& err = s->router_.Err()) return Fail(Error::Wrap("control: route table", *err));
  if (auto st = s->RegisterStaticFiles(); !st) return Fail(st.error());
  return s;
}

http::Handler Server::H(void (Server::*op)(http::Request&, http::Response&)) {
  return [this, op](http::Request& req, http::Response& res) { (this->*op)(req, res); };
}

Status Server::RegisterStaticFiles() {
  auto dist = http::FileTree(opts_.dashboard_files).Sub(kDashboardRoot);
  if (!dist) {
    return Fail(Error::WrapText("brindlecot-control: failed to sub web/dist embed: " + dist.error().Message(),
                                dist.error()));
  }
  router_.NoRoute(http::DashboardFallback(std::move(*dist)));
  return Ok();
}

Status Server::RegisterSSO() {
  http::RouteGroup sso = router_.Group("/api/v2/auth");
  if (ldap_config_) {
    sso.POST("/ldap/login", {LoginLimit(login_limiter_.get())}, H(&Server::HandleLDAPLogin));
  }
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
  consumer_ = std::make_unique<ingest::NATSConsumer>(std::move(url), db_, hub_.get());
}

Status Server::StartRPC(const Context& ctx, std::string_view addr) {
  rpc_srv_ = std::make_unique<RPCServer>(db_, hub_.get(), secret_, key_uses_.get());
  return rpc_srv_->Start(ctx, addr);
}

Status Server::Start(std::string_view addr) {
  http::HttpServer* srv = nullptr;
  {
    std::lock_guard lk(srv_mu_);
    if (shut_down_) return Ok();
    http_srv_ = std::make_unique<http::HttpServer>(router_, opts_.http);
    srv = http_srv_.get();
    // The alert engine first: it reloads the open alerts before its first
    // pass. Both run until Shutdown stops them.
    engine_->Start(Context::Background());
    if (consumer_) consumer_->Start(Context::Background());
  }
  if (auto st = srv->Listen(addr); !st) return st;
  listen_port_ = srv->LocalPort();
  return srv->Serve();
}

Status Server::Shutdown(const Context& ctx) {
  http::HttpServer* srv = nullptr;
  {
    std::lock_guard lk(srv_mu_);
    shut_down_ = true;
    srv = http_srv_.get();
  }
  engine_->Stop();
  if (consumer_) consumer_->Stop();
  if (rpc_srv_) rpc_srv_->Stop();
  // Running scans end now and record what they found.
  if (discovery_jobs_) discovery_jobs_->Stop();
  Status st = srv == nullptr ? Ok() : srv->Shutdown(ctx);
  // The requests have ended; deliveries still under way get a short grace.
  if (delivery_tasks_) {
    if (size_t cut = delivery_tasks_->Shutdown(kDeliveryGrace); cut > 0) {
      Logf("[alert-engine] shutdown cut {} delivery task(s) still running", cut);
    }
  }
  return st;
}

}  // namespace bc::control
