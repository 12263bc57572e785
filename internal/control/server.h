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

namespace bc::control {

class HttpServer;
class WSHub;
class NATSConsumer;
class RPCServer;

struct ServerOptions {
  HttpServerOptions http;
  // The alert engine's loop, period and clocks; tests drive them.
  alerting::AlertEngineOptions alerts;
  // The escalation scheduler's period, clock and limits; tests drive them.
  alerting::EscalationOptions escalation;
  // The dashboard's files; the compiled-in tree unless a test names another.
  std::vector<EmbeddedFile> dashboard_files = DashboardFiles();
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
  WSHub& hub() { return *hub_; }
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

  const Router& router() const { return router_; }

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
  void HandleHealth(Request& req, Response& res);
  void HandleAppConfig(Request& req, Response& res);
  void HandleMetrics(Request& req, Response& res);

  // ---- Sensor API keys (inventory/sensor_keys.cc) -------------------
  void HandleSensorKeyCreate(Request& req, Response& res);
  void HandleSensorKeyList(Request& req, Response& res);
  void HandleSensorKeyDelete(Request& req, Response& res);

  // ---- Devices, sensors and metric reads (inventory/devices.cc,
  //      inventory/sensors.cc, inventory/metric_reads.cc) ------------
  void HandleDeviceList(Request& req, Response& res);
  void HandleDeviceCreate(Request& req, Response& res);
  void HandleDeviceGet(Request& req, Response& res);
  void HandleDeviceUpdate(Request& req, Response& res);
  void HandleDeviceDelete(Request& req, Response& res);
  void HandleSensorList(Request& req, Response& res);
  void HandleSensorCreate(Request& req, Response& res);
  void HandleSensorGet(Request& req, Response& res);
  void HandleSensorUpdate(Request& req, Response& res);
  void HandleSensorDelete(Request& req, Response& res);
  void HandleSensorListByNode(Request& req, Response& res);
  void HandleMetricQuery(Request& req, Response& res);
  void HandleMetricQueryV1(Request& req, Response& res);
  void HandleMetricLatest(Request& req, Response& res);

  // ---- Groups and tree (inventory/groups.cc) -------------------------
  void HandleGroupList(Request& req, Response& res);
  void HandleGroupCreate(Request& req, Response& res);
  void HandleGroupAssignDevices(Request& req, Response& res);
  void HandleGroupGet(Request& req, Response& res);
  void HandleGroupUpdate(Request& req, Response& res);
  void HandleGroupDelete(Request& req, Response& res);
  void HandleGroupMove(Request& req, Response& res);
  void HandleTree(Request& req, Response& res);
  void HandleSensorListTenant(Request& req, Response& res);
  void HandleSensorSetDependency(Request& req, Response& res);
  void HandleSensorSetNode(Request& req, Response& res);

  // ---- Status (inventory/status.cc) ----------------------------------
  void HandleDeviceStatus(Request& req, Response& res);
  void HandleSensorStatus(Request& req, Response& res);
  void HandleTenantStatus(Request& req, Response& res);

  // ---- Metric ingest and live updates (ingest/ingest.cc,
  //      ingest/websocket.cc) -------------------------------------------
  void HandleMetricIngest(Request& req, Response& res);
  void HandlePushIngest(Request& req, Response& res);
  void HandleWebSocket(Request& req, Response& res);

  // ---- Identity (identity/auth.cc, identity/users.cc,
  //      identity/audit_log.cc; the guards in auth/login_guards.h and
  //      auth/audit.h) ----------------------------------------------------
  void HandleAuthLogin(Request& req, Response& res);
  void HandleAuthRegister(Request& req, Response& res);
  void HandleAuthRefresh(Request& req, Response& res);
  void HandleAuthLogout(Request& req, Response& res);
  void HandleForgotPassword(Request& req, Response& res);
  void HandleResetPassword(Request& req, Response& res);
  void HandleAuthMe(Request& req, Response& res);
  void HandleAuthInvite(Request& req, Response& res);
  void HandleUserList(Request& req, Response& res);
  void HandleUserCreate(Request& req, Response& res);
  void HandleUserGet(Request& req, Response& res);
  void HandleUserUpdate(Request& req, Response& res);
  void HandleUserDelete(Request& req, Response& res);
  void HandleAuditLogList(Request& req, Response& res);

  // ---- Single sign-on (sso/sso.cc, sso/oidc.cc, sso/saml.cc) ----------
  void HandleLDAPLogin(Request& req, Response& res);
  void HandleOIDCLogin(Request& req, Response& res);
  void HandleOIDCCallback(Request& req, Response& res);
  void HandleSAMLMetadata(Request& req, Response& res);
  void HandleSAMLLogin(Request& req, Response& res);
  void HandleSAMLACS(Request& req, Response& res);

  // ---- Alerting (alerting/: alerts.cc, alert_rules.cc, escalation.cc,
  //      maintenance.cc) ---------------------------------------------------
  void HandleAlertList(Request& req, Response& res);
  void HandleAlertAcknowledge(Request& req, Response& res);
  void HandleAlertResolve(Request& req, Response& res);
  void HandleTestAlert(Request& req, Response& res);
  void HandleAlertRuleCreate(Request& req, Response& res);
  void HandleAlertRuleList(Request& req, Response& res);
  void HandleAlertRuleGet(Request& req, Response& res);
  void HandleAlertRuleUpdate(Request& req, Response& res);
  void HandleAlertRuleDelete(Request& req, Response& res);
  void HandleEscalationPolicyCreate(Request& req, Response& res);
  void HandleEscalationPolicyList(Request& req, Response& res);
  void HandleEscalationPolicyUpdate(Request& req, Response& res);
  void HandleEscalationPolicyDelete(Request& req, Response& res);
  void HandleTenantDefaultEscalationGet(Request& req, Response& res);
  void HandleTenantDefaultEscalationSet(Request& req, Response& res);
  void HandleGroupSetEscalationPolicy(Request& req, Response& res);
  void HandleMaintenanceCreate(Request& req, Response& res);
  void HandleMaintenanceList(Request& req, Response& res);
  void HandleMaintenanceActive(Request& req, Response& res);
  void HandleMaintenanceGet(Request& req, Response& res);
  void HandleMaintenanceUpdate(Request& req, Response& res);
  void HandleMaintenanceDelete(Request& req, Response& res);

  // ---- Notifications (notify/: notifications.cc, webhooks.cc,
  //      push.cc) -------------------------------------------------------
  void HandleNotificationCreate(Request& req, Response& res);
  void HandleNotificationList(Request& req, Response& res);
  void HandleNotificationUpdate(Request& req, Response& res);
  void HandleNotificationDelete(Request& req, Response& res);
  void HandleNotificationTest(Request& req, Response& res);
  void HandleNotificationLogList(Request& req, Response& res);
  void HandleWebhookCreate(Request& req, Response& res);
  void HandleWebhookList(Request& req, Response& res);
  void HandleWebhookGet(Request& req, Response& res);
  void HandleWebhookUpdate(Request& req, Response& res);
  void HandleWebhookDelete(Request& req, Response& res);
  void HandleWebhookTest(Request& req, Response& res);
  void HandlePushVAPIDPublicKey(Request& req, Response& res);
  void HandlePushSubscribe(Request& req, Response& res);
  void HandlePushUnsubscribe(Request& req, Response& res);
  void HandlePushList(Request& req, Response& res);
  void HandlePushPreferences(Request& req, Response& res);
  void HandlePushTest(Request& req, Response& res);

  // ---- Reports (reports/reports.cc) ----------------------------------
  void HandleReportSLA(Request& req, Response& res);
  void HandleReportSLAPreview(Request& req, Response& res);
  void HandleReportTopN(Request& req, Response& res);
  void HandleReportTopNPreview(Request& req, Response& res);
  void HandleDeviceUptime(Request& req, Response& res);
  void HandleSensorHistory(Request& req, Response& res);

  // ---- Discovery (discovery/discovery.cc) ----------------------------
  void HandleDiscoverySuggestSubnet(Request& req, Response& res);
  void HandleDiscoveryScan(Request& req, Response& res);
  void HandleDiscoveryJobStatus(Request& req, Response& res);
  void HandleDiscoveryAdopt(Request& req, Response& res);

 private:
  Server(db::DB* db, std::string secret, std::string jwt_secret, ServerOptions opts);

  // The route table (routes.cc).
  void RegisterRoutes();
  // The dashboard's files as the not-found fallback.
  Status RegisterStaticFiles();
  // Binds an operation of this server as a handler.
  Handler H(void (Server::*op)(Request&, Response&));
  // The signed-webhook sender, the push dispatcher and what the push and
  // webhook routes keep (server.cc).
  void BuildNotifyParts();
  // The caller of a push route; answers 401 {"error":"unauthorized"} and
  // gives nullopt without a user and a tenant (notify/push.cc).
  std::optional<std::pair<std::string, std::string>> PushIdentity(const Request& req, Response& res);

  db::DB* db_;
  Router router_;
  std::string secret_;
  std::string jwt_secret_;
  ServerOptions opts_;
  std::unique_ptr<db::LastUseRecorder> key_uses_;
  // Destroyed before the recorder and after everything that announces.
  std::shared_ptr<WSHub> hub_;
  std::unique_ptr<alerting::AlertEngine> engine_;
  std::unique_ptr<NATSConsumer> consumer_;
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
  std::unique_ptr<HttpServer> http_srv_;
  bool shut_down_ = false;
  std::atomic<uint16_t> listen_port_{0};
};

}  // namespace bc::control
