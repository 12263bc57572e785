// The control server's central object. Every HTTP handler of the system is
// an operation of Server; Server owns the router and the HTTP server for the
// life of the process and holds the store handle.
//
// Life cycle: New (route table complete, nothing listening) -> sign-on
// settings and RegisterSSO, SetNATSConsumer, StartRPC during start-up ->
// Start (starts the alert engine, which reloads the open alerts, then the
// NATS consumer, then blocks while serving, in a task of its own) ->
// Shutdown (from the main task: the alert engine is stopped first and
// waited for) -> destruction after Start has returned. A Server is started
// and shut down once.
//
// Handlers are declared here by subject and defined in the subject's folder
// (inventory/devices.cc, inventory/groups.cc, alerting/alerts.cc, ...), one
// library per folder; the route table is routes.cc. A subject whose
// subsystem is not part of this build answers 501 {"error":"not
// implemented"}.
//
// Thread-safety: members are written during start-up only; handlers run
// concurrently on the HTTP server's workers and only read them. Start and
// Shutdown may race; the hand-over of the HTTP server is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerting/engine.h"
#include "alerting/escalation.h"
#include "base/context.h"
#include "base/error.h"
#include "control/dashboard/dashboard.h"
#include "control/sso/config.h"
#include "http/request.h"
#include "http/router.h"
#include "http/server_options.h"
#include "http/static_files.h"
#include "identity/captcha.h"
#include "identity/limiter.h"
#include "identity/password_reset.h"
#include "discovery/settings.h"

namespace bc::db {
class DB;
class LastUseRecorder;
}  // namespace bc::db

namespace bc::identity {
class Accounts;
class AuditWriter;
class PasswordHasher;
}  // namespace bc::identity
namespace bc::notify {
class ChannelFanout;
class DeliveryTasks;
class NotificationLogWriter;
class Notifier;
}  // namespace bc::notify

namespace bc::alerting {
class Delivery;
}  // namespace bc::alerting

namespace bc {
class SlidingLimiter;
}  // namespace bc

namespace bc::webhooks {
class DBAdapter;
class Sender;
}  // namespace bc::webhooks

namespace bc::push {
class Dispatcher;
class StoreAdapter;
class SubscribeLimiter;
struct EndpointPolicy;
}  // namespace bc::push
namespace bc::discovery {
class JobRunner;
}  // namespace bc::discovery
namespace bc::http {
class HttpServer;
}  // namespace bc::http
namespace bc::ingest {
class NATSConsumer;
class WSHub;
}  // namespace bc::ingest

namespace bc::control {

class RPCServer;

struct ServerOptions {
  http::HttpServerOptions http;
  // The alert engine's loop, period and clocks; tests drive them.
  alerting::AlertEngineOptions alerts;
  // The escalation scheduler's period, clock and limits; tests drive them.
  alerting::EscalationOptions escalation;
  // The dashboard's files; the compiled-in tree unless a test names another.
  std::vector<http::EmbeddedFile> dashboard_files = DashboardFiles();
  // The captcha service's verification endpoint and limits.
  identity::CaptchaOptions captcha;
  // Threads that hash and check passwords; 0: half the CPUs.
  int password_threads = 0;
  // The login limiter shared by the password sign-in routes.
  identity::LoginLimiterOptions login_limiter;
  // The limits and the mail transport of password-reset requests.
  identity::PasswordResetOptions password_reset;
  // False leaves the /api/v2 group unaudited (benchmarks measure its cost).
  bool audit_log = true;
  // Scan jobs and the subnet suggestion (discovery/settings.h).
  discovery::Settings discovery;
};

class Server {
 public:
  // Builds the router with its middleware and the whole route table and
  // installs the dashboard fallback. Fails when the route table is
  // inconsistent or the dashboard folder is missing from the compiled tree
  // ("brindlecot-control: failed to sub web/dist embed: ...").
  static StatusOr<std::unique_ptr<Server>> New(db::DB* db, std::string secret,
                                               std::string jwt_secret, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sign-on settings, set by start-up before RegisterSSO.
  void SetLDAPConfig(LDAPConfig cfg) { ldap_config_ = std::move(cfg); }
  void SetOIDCProvider(std::shared_ptr<OIDCProvider> p) { oidc_provider_ = std::move(p); }
  void SetSAMLMiddleware(std::shared_ptr<SAMLMiddleware> m) { saml_middleware_ = std::move(m); }

  // Adds the sign-on routes of the configured methods under /api/v2/auth,
  // outside the /api/v2 group. Called once.
  Status RegisterSSO();

  // Creates the NATS metric consumer (ingest/nats_consumer.h) for the address,
  // with the store and the hub; Start starts it, Shutdown stops it.
  void SetNATSConsumer(std::string url);

  // Starts the RPC metric service on `addr` (ingest/rpc_service.h); its listener
  // closes when `ctx` ends or at Shutdown.
  Status StartRPC(const Context& ctx, std::string_view addr);

  // The websocket hub, shared with every component that announces.
  ingest::WSHub& hub() { return *hub_; }
  // The alert engine: Start starts it (before the NATS consumer), Shutdown
  // stops it first. Its delivery is attached during start-up, before Start.
  alerting::AlertEngine& engine() { return *engine_; }
  // The RPC server once StartRPC ran, else null.
  RPCServer* rpc_server() { return rpc_srv_.get(); }

  // Listens on `addr` and serves until Shutdown; a return caused by
  // Shutdown gives no error.
  Status Start(std::string_view addr);

  // Stops the server's components and shuts the HTTP server down, letting
  // open requests finish until `ctx` ends; then gives the alert deliveries
  // still running a few seconds (kDeliveryGrace) before it cuts them, each
  // leaving its notification log row. Before Start: no error.
  Status Shutdown(const Context& ctx);

  // The bound port once Start listens (0 before).
  uint16_t ListenPort() const { return listen_port_.load(); }

  const http::Router& router() const { return router_; }

  // How long Shutdown waits for alert deliveries under way.
  static constexpr std::chrono::seconds kDeliveryGrace{5};

  // The signed-webhook sender over the store's endpoints, whose Dispatch
  // alert delivery calls (its deliveries run on the server's own tasks);
  // null without a store.
  const webhooks::Sender* webhook_sender() const { return webhook_sender_.get(); }
  // The browser-push dispatcher; null without a store or when the VAPID
  // keys are not both set.
  const push::Dispatcher* push_dispatcher() const { return push_.get(); }
  // Alert delivery (channels, webhooks, push, test alerts), which the alert
  // engine reports to; null without a store.
  alerting::Delivery* delivery() { return delivery_.get(); }
  // The tasks on which every delivery runs; null without a store.
  notify::DeliveryTasks* delivery_tasks() { return delivery_tasks_.get(); }

  // ---- Core (health, configuration, metrics: inventory/health.cc) --
  void HandleHealth(http::Request& req, http::Response& res);
  void HandleAppConfig(http::Request& req, http::Response& res);
  void HandleMetrics(http::Request& req, http::Response& res);

  // ---- Sensor API keys (inventory/sensor_keys.cc) -------------------
  void HandleSensorKeyCreate(http::Request& req, http::Response& res);
  void HandleSensorKeyList(http::Request& req, http::Response& res);
  void HandleSensorKeyDelete(http::Request& req, http::Response& res);

  // ---- Devices, sensors and metric reads (inventory/devices.cc,
  //      inventory/sensors.cc, inventory/metric_reads.cc) ------------
  void HandleDeviceList(http::Request& req, http::Response& res);
  void HandleDeviceCreate(http::Request& req, http::Response& res);
  void HandleDeviceGet(http::Request& req, http::Response& res);
  void HandleDeviceUpdate(http::Request& req, http::Response& res);
  void HandleDeviceDelete(http::Request& req, http::Response& res);
  void HandleSensorList(http::Request& req, http::Response& res);
  void HandleSensorCreate(http::Request& req, http::Response& res);
  void HandleSensorGet(http::Request& req, http::Response& res);
  void HandleSensorUpdate(http::Request& req, http::Response& res);
  void HandleSensorDelete(http::Request& req, http::Response& res);
  void HandleSensorListByNode(http::Request& req, http::Response& res);
  void HandleMetricQuery(http::Request& req, http::Response& res);
  void HandleMetricQueryV1(http::Request& req, http::Response& res);
  void HandleMetricLatest(http::Request& req, http::Response& res);

  // ---- Groups and tree (inventory/groups.cc) -------------------------
  void HandleGroupList(http::Request& req, http::Response& res);
  void HandleGroupCreate(http::Request& req, http::Response& res);
  void HandleGroupAssignDevices(http::Request& req, http::Response& res);
  void HandleGroupGet(http::Request& req, http::Response& res);
  void HandleGroupUpdate(http::Request& req, http::Response& res);
  void HandleGroupDelete(http::Request& req, http::Response& res);
  void HandleGroupMove(http::Request& req, http::Response& res);
  void HandleTree(http::Request& req, http::Response& res);
  void HandleSensorListTenant(http::Request& req, http::Response& res);
  void HandleSensorSetDependency(http::Request& req, http::Response& res);
  void HandleSensorSetNode(http::Request& req, http::Response& res);

  // ---- Status (inventory/status.cc) ----------------------------------
  void HandleDeviceStatus(http::Request& req, http::Response& res);
  void HandleSensorStatus(http::Request& req, http::Response& res);
  void HandleTenantStatus(http::Request& req, http::Response& res);

  // ---- Metric ingest and live updates (ingest/ingest.cc,
  //      ingest/websocket.cc) -------------------------------------------
  void HandleMetricIngest(http::Request& req, http::Response& res);
  void HandlePushIngest(http::Request& req, http::Response& res);
  void HandleWebSocket(http::Request& req, http::Response& res);

  // ---- Identity (identity/auth.cc, identity/users.cc,
  //      identity/audit_log.cc; the guards in auth/login_guards.h and
  //      auth/audit.h) ----------------------------------------------------
  void HandleAuthLogin(http::Request& req, http::Response& res);
  void HandleAuthRegister(http::Request& req, http::Response& res);
  void HandleAuthRefresh(http::Request& req, http::Response& res);
  void HandleAuthLogout(http::Request& req, http::Response& res);
  void HandleForgotPassword(http::Request& req, http::Response& res);
  void HandleResetPassword(http::Request& req, http::Response& res);
  void HandleAuthMe(http::Request& req, http::Response& res);
  void HandleAuthInvite(http::Request& req, http::Response& res);
  void HandleUserList(http::Request& req, http::Response& res);
  void HandleUserCreate(http::Request& req, http::Response& res);
  void HandleUserGet(http::Request& req, http::Response& res);
  void HandleUserUpdate(http::Request& req, http::Response& res);
  void HandleUserDelete(http::Request& req, http::Response& res);
  void HandleAuditLogList(http::Request& req, http::Response& res);

  // ---- Single sign-on (sso/sso.cc, sso/oidc.cc, sso/saml.cc) ----------
  void HandleLDAPLogin(http::Request& req, http::Response& res);
  void HandleOIDCLogin(http::Request& req, http::Response& res);
  void HandleOIDCCallback(http::Request& req, http::Response& res);
  void HandleSAMLMetadata(http::Request& req, http::Response& res);
  void HandleSAMLLogin(http::Request& req, http::Response& res);
  void HandleSAMLACS(http::Request& req, http::Response& res);

  // ---- Alerting (alerting/: alerts.cc, alert_rules.cc, escalation.cc,
  //      maintenance.cc) ---------------------------------------------------
  void HandleAlertList(http::Request& req, http::Response& res);
  void HandleAlertAcknowledge(http::Request& req, http::Response& res);
  void HandleAlertResolve(http::Request& req, http::Response& res);
  void HandleTestAlert(http::Request& req, http::Response& res);
  void HandleAlertRuleCreate(http::Request& req, http::Response& res);
  void HandleAlertRuleList(http::Request& req, http::Response& res);
  void HandleAlertRuleGet(http::Request& req, http::Response& res);
  void HandleAlertRuleUpdate(http::Request& req, http::Response& res);
  void HandleAlertRuleDelete(http::Request& req, http::Response& res);
  void HandleEscalationPolicyCreate(http::Request& req, http::Response& res);
  void HandleEscalationPolicyList(http::Request& req, http::Response& res);
  void HandleEscalationPolicyUpdate(http::Request& req, http::Response& res);
  void HandleEscalationPolicyDelete(http::Request& req, http::Response& res);
  void HandleTenantDefaultEscalationGet(http::Request& req, http::Response& res);
  void HandleTenantDefaultEscalationSet(http::Request& req, http::Response& res);
  void HandleGroupSetEscalationPolicy(http::Request& req, http::Response& res);
  void HandleMaintenanceCreate(http::Request& req, http::Response& res);
  void HandleMaintenanceList(http::Request& req, http::Response& res);
  void HandleMaintenanceActive(http::Request& req, http::Response& res);
  void HandleMaintenanceGet(http::Request& req, http::Response& res);
  void HandleMaintenanceUpdate(http::Request& req, http::Response& res);
  void HandleMaintenanceDelete(http::Request& req, http::Response& res);

  // ---- Notifications (notify/: notifications.cc, webhooks.cc,
  //      push.cc) -------------------------------------------------------
  void HandleNotificationCreate(http::Request& req, http::Response& res);
  void HandleNotificationList(http::Request& req, http::Response& res);
  void HandleNotificationUpdate(http::Request& req, http::Response& res);
  void HandleNotificationDelete(http::Request& req, http::Response& res);
  void HandleNotificationTest(http::Request& req, http::Response& res);
  void HandleNotificationLogList(http::Request& req, http::Response& res);
  void HandleWebhookCreate(http::Request& req, http::Response& res);
  void HandleWebhookList(http::Request& req, http::Response& res);
  void HandleWebhookGet(http::Request& req, http::Response& res);
  void HandleWebhookUpdate(http::Request& req, http::Response& res);
  void HandleWebhookDelete(http::Request& req, http::Response& res);
  void HandleWebhookTest(http::Request& req, http::Response& res);
  void HandlePushVAPIDPublicKey(http::Request& req, http::Response& res);
  void HandlePushSubscribe(http::Request& req, http::Response& res);
  void HandlePushUnsubscribe(http::Request& req, http::Response& res);
  void HandlePushList(http::Request& req, http::Response& res);
  void HandlePushPreferences(http::Request& req, http::Response& res);
  void HandlePushTest(http::Request& req, http::Response& res);

  // ---- Reports (reports/reports.cc) ----------------------------------
  void HandleReportSLA(http::Request& req, http::Response& res);
  void HandleReportSLAPreview(http::Request& req, http::Response& res);
  void HandleReportTopN(http::Request& req, http::Response& res);
  void HandleReportTopNPreview(http::Request& req, http::Response& res);
  void HandleDeviceUptime(http::Request& req, http::Response& res);
  void HandleSensorHistory(http::Request& req, http::Response& res);

  // ---- Discovery (discovery/discovery.cc) ----------------------------
  void HandleDiscoverySuggestSubnet(http::Request& req, http::Response& res);
  void HandleDiscoveryScan(http::Request& req, http::Response& res);
  void HandleDiscoveryJobStatus(http::Request& req, http::Response& res);
  void HandleDiscoveryAdopt(http::Request& req, http::Response& res);

 private:
  Server(db::DB* db, std::string secret, std::string jwt_secret, ServerOptions opts);

  // The route table (routes.cc).
  void RegisterRoutes();
  // The dashboard's files as the not-found fallback.
  Status RegisterStaticFiles();
  // Binds an operation of this server as a handler.
  http::Handler H(void (Server::*op)(http::Request&, http::Response&));
  // The signed-webhook sender, the push dispatcher and what the push and
  // webhook routes keep (server.cc).
  void BuildNotifyParts();
  // The caller of a push route; answers 401 {"error":"unauthorized"} and
  // gives nullopt without a user and a tenant (notify/push.cc).
  std::optional<std::pair<std::string, std::string>> PushIdentity(const http::Request& req, http::Response& res);

  db::DB* db_;
  http::Router router_;
  std::string secret_;
  std::string jwt_secret_;
  ServerOptions opts_;
  std::unique_ptr<db::LastUseRecorder> key_uses_;
  // Destroyed before the recorder and after everything that announces.
  std::shared_ptr<ingest::WSHub> hub_;
  std::unique_ptr<alerting::AlertEngine> engine_;
  std::unique_ptr<ingest::NATSConsumer> consumer_;
  std::unique_ptr<RPCServer> rpc_srv_;
  // Identity: the hasher, the accounts and the audit writer exist only with
  // a store. Declared before the HTTP server, so the audit writer outlives
  // every request and stores what they queued.
  std::unique_ptr<identity::PasswordHasher> hasher_;
  std::unique_ptr<identity::Accounts> accounts_;
  std::unique_ptr<identity::AuditWriter> audit_;
  std::unique_ptr<identity::LoginLimiter> login_limiter_;
  std::unique_ptr<identity::PasswordResetRequests> reset_requests_;
  identity::CaptchaVerifier captcha_;
  // Scan jobs; stopped by Shutdown, before the store closes.
  std::unique_ptr<discovery::JobRunner> discovery_jobs_;
  std::optional<LDAPConfig> ldap_config_;
  std::shared_ptr<OIDCProvider> oidc_provider_;
  std::shared_ptr<SAMLMiddleware> saml_middleware_;

  // Writes the notification log rows of deliveries and test routes.
  std::unique_ptr<notify::NotificationLogWriter> notify_log_;
  std::unique_ptr<webhooks::DBAdapter> webhook_targets_;
  std::unique_ptr<webhooks::Sender> webhook_sender_;
  std::unique_ptr<push::StoreAdapter> push_store_;
  std::unique_ptr<push::Dispatcher> push_;
  std::unique_ptr<push::EndpointPolicy> push_policy_;
  std::unique_ptr<push::SubscribeLimiter> push_limiter_;
  std::unique_ptr<SlidingLimiter> test_alert_limiter_;  // 3 per tenant in 60 s
  std::unique_ptr<notify::Notifier> notifier_;
  std::unique_ptr<notify::ChannelFanout> fanout_;
  std::shared_ptr<alerting::Delivery> delivery_;
  // A task of the alert engine, which stops before this goes.
  std::unique_ptr<alerting::EscalationScheduler> escalation_;
  // Declared last, so destroyed first: the delivery tasks end before
  // anything they use.
  std::unique_ptr<notify::DeliveryTasks> delivery_tasks_;

  std::mutex srv_mu_;  // guards http_srv_ and shut_down_
  std::unique_ptr<http::HttpServer> http_srv_;
  bool shut_down_ = false;
  std::atomic<uint16_t> listen_port_{0};
};

}  // namespace bc::control
