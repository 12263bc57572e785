// The route table: every group, path, method, guard chain and role list of
// the control server. Single sign-on adds its routes in RegisterSSO and the
// dashboard only the not-found fallback; nothing else registers routes.
#include "control/auth/api_guard.h"
#include "control/auth/audit.h"
#include "control/auth/guards.h"
#include "control/auth/login_guards.h"
#include "control/auth/tokens.h"
#include "control/ingest/ingest.h"
#include "control/server.h"

namespace bc::control {

namespace {

// The three role sets in use.
http::Middleware Admin() { return RequireRole({kRoleAdmin}); }
http::Middleware AdminOperator() { return RequireRole({kRoleAdmin, kRoleOperator}); }
http::Middleware AnyRole() { return RequireRole({kRoleAdmin, kRoleOperator, kRoleViewer}); }

}  // namespace

void Server::RegisterRoutes() {
  using S = Server;

  // Root routes: no credentials.
  http::RouteGroup root = router_.Root();
  // Health answers while every handler is held: its chain runs on the
  // probe lane and its database check on a connection of its own.
  for (const char* path : {"/health", "/api/health", "/api/v2/health"}) {
    root.Handle("GET", path, {}, H(&S::HandleHealth), http::RouteOptions{.probe_lane = true});
  }
  // Settings from the environment only: answered on the event loop.
  root.Handle("GET", "/api/v2/config", {}, H(&S::HandleAppConfig), http::RouteOptions{.nonblocking = true});
  root.GET("/metrics", H(&S::HandleMetrics));

  // Machines: sensor agents with an API key, the farm with the control
  // secret. Each group has its own guard instance.
  http::RouteGroup api = router_.Group("/api", {RequireSecretOrAPIKey(secret_, db_, key_uses_.get())});
  api.GET("/devices", H(&S::HandleDeviceList));
  api.POST("/devices", H(&S::HandleDeviceCreate));
  api.GET("/devices/:id", H(&S::HandleDeviceGet));
  api.PUT("/devices/:id", H(&S::HandleDeviceUpdate));
  api.DELETE("/devices/:id", H(&S::HandleDeviceDelete));
  api.GET("/devices/:id/sensors", H(&S::HandleSensorList));
  api.POST("/devices/:id/sensors", H(&S::HandleSensorCreate));
  api.GET("/sensors/:sensorId", H(&S::HandleSensorGet));
  api.PUT("/sensors/:sensorId", H(&S::HandleSensorUpdate));
  api.DELETE("/sensors/:sensorId", H(&S::HandleSensorDelete));
  api.GET("/sensors", H(&S::HandleSensorListByNode));
  api.Handle("POST", "/metrics", {}, H(&S::HandleMetricIngest),
             http::RouteOptions{.max_body_bytes = kMetricIngestMaxBody});
  api.GET("/sensors/:sensorId/metrics", H(&S::HandleMetricQuery));

  http::RouteGroup v1 = router_.Group("/api/v1", {RequireSecretOrAPIKey(secret_, db_, key_uses_.get())});
  v1.GET("/metrics/:sensorID", H(&S::HandleMetricQueryV1));
  v1.GET("/metrics/:sensorID/latest", H(&S::HandleMetricLatest));

  api.GET("/alerts", H(&S::HandleAlertList));
  api.POST("/alerts/:id/acknowledge", H(&S::HandleAlertAcknowledge));
  api.POST("/alerts/:id/ack", H(&S::HandleAlertAcknowledge));
  api.POST("/alerts/:id/resolve", H(&S::HandleAlertResolve));
  // Twins of /api/v2 reads for the farm, which holds the control secret and
  // names the tenant in "X-Tenant-ID": the tenant's sensor list (/api/sensors
  // is the agents' check list) and the status summary.
  api.GET("/tenant/sensors", H(&S::HandleSensorListTenant));
  api.GET("/status", H(&S::HandleTenantStatus));

  // The browser's API: audited as a whole.
  http::RouteGroup v2 = router_.Group("/api/v2");
  v2.Use(AuditLog(audit_.get()));

  http::RouteGroup auth_open = v2.Group("/auth");
  auth_open.POST("/login", {LoginLimit(login_limiter_.get()), RequireCaptcha(&captcha_)},
                 H(&S::HandleAuthLogin));
  auth_open.POST("/register", {RequireCaptcha(&captcha_)}, H(&S::HandleAuthRegister));
  auth_open.POST("/refresh", H(&S::HandleAuthRefresh));
  auth_open.POST("/logout", H(&S::HandleAuthLogout));
  auth_open.POST("/forgot-password", {RequireCaptcha(&captcha_)}, H(&S::HandleForgotPassword));
  auth_open.POST("/reset-password", H(&S::HandleResetPassword));

  http::RouteGroup auth_signed = v2.Group("/auth", {RequireJWT(jwt_secret_)});
  auth_signed.GET("/me", H(&S::HandleAuthMe));
  auth_signed.POST("/invite", {Admin()}, H(&S::HandleAuthInvite));

  http::RouteGroup s = v2.Group("", {RequireJWT(jwt_secret_)});
  s.GET("/devices", {AnyRole()}, H(&S::HandleDeviceList));
  s.POST("/devices", {AdminOperator()}, H(&S::HandleDeviceCreate));
  s.GET("/devices/:id", {AnyRole()}, H(&S::HandleDeviceGet));
  s.PUT("/devices/:id", {AdminOperator()}, H(&S::HandleDeviceUpdate));
  s.DELETE("/devices/:id", {Admin()}, H(&S::HandleDeviceDelete));
  s.GET("/devices/:id/sensors", {AnyRole()}, H(&S::HandleSensorList));
  s.POST("/devices/:id/sensors", {AdminOperator()}, H(&S::HandleSensorCreate));
  s.DELETE("/sensors/:sensorId", {AdminOperator()}, H(&S::HandleSensorDelete));
  s.GET("/sensors/:sensorId/metrics", {AnyRole()}, H(&S::HandleMetricQuery));
  s.GET("/groups", {AnyRole()}, H(&S::HandleGroupList));
  s.POST("/groups", {AdminOperator()}, H(&S::HandleGroupCreate));
  s.POST("/groups/assign", {AdminOperator()}, H(&S::HandleGroupAssignDevices));
  s.GET("/groups/:id", {AnyRole()}, H(&S::HandleGroupGet));
  s.PUT("/groups/:id", {AdminOperator()}, H(&S::HandleGroupUpdate));
  s.DELETE("/groups/:id", {Admin()}, H(&S::HandleGroupDelete));
  s.POST("/groups/:id/move", {AdminOperator()}, H(&S::HandleGroupMove));
  s.GET("/tree", {AnyRole()}, H(&S::HandleTree));
  s.GET("/sensors", {AnyRole()}, H(&S::HandleSensorListTenant));
  s.PUT("/sensors/:sensorId/dependency", {AdminOperator()}, H(&S::HandleSensorSetDependency));
  s.PUT("/sensors/:sensorId/node", {AdminOperator()}, H(&S::HandleSensorSetNode));
  s.GET("/alerts", {AnyRole()}, H(&S::HandleAlertList));
  s.POST("/alerts/:id/acknowledge", {AdminOperator()}, H(&S::HandleAlertAcknowledge));
  s.POST("/alerts/:id/ack", {AdminOperator()}, H(&S::HandleAlertAcknowledge));
  s.POST("/alerts/:id/resolve", {AdminOperator()}, H(&S::HandleAlertResolve));
  s.POST("/test-alert", {AdminOperator()}, H(&S::HandleTestAlert));
  s.GET("/metrics/:sensorID", {AnyRole()}, H(&S::HandleMetricQueryV1));
  s.GET("/metrics/:sensorID/latest", {AnyRole()}, H(&S::HandleMetricLatest));
  s.POST("/sensor-keys", {Admin()}, H(&S::HandleSensorKeyCreate));
  s.GET("/sensor-keys", {AnyRole()}, H(&S::HandleSensorKeyList));
  s.DELETE("/sensor-keys/:id", {Admin()}, H(&S::HandleSensorKeyDelete));
  s.POST("/alert-rules", {AdminOperator()}, H(&S::HandleAlertRuleCreate));
  s.GET("/alert-rules", {AnyRole()}, H(&S::HandleAlertRuleList));
  s.GET("/alert-rules/:id", {AnyRole()}, H(&S::HandleAlertRuleGet));
  s.PUT("/alert-rules/:id", {AdminOperator()}, H(&S::HandleAlertRuleUpdate));
  s.DELETE("/alert-rules/:id", {AdminOperator()}, H(&S::HandleAlertRuleDelete));
  // The one route that takes its token from the query string too.
  http::RouteGroup ws = v2.Group("", {RequireJWT(jwt_secret_, QueryToken::kAccepted)});
  ws.GET("/ws", H(&S::HandleWebSocket));

  // The push key needs no token.
  v2.GET("/push/vapid-public-key", H(&S::HandlePushVAPIDPublicKey));

  s.POST("/push/subscribe", H(&S::HandlePushSubscribe));
  s.POST("/push/unsubscribe", H(&S::HandlePushUnsubscribe));
  s.GET("/push/subscriptions", H(&S::HandlePushList));
  s.PUT("/push/preferences/:subscription_id", H(&S::HandlePushPreferences));
  s.POST("/push/test", H(&S::HandlePushTest));
  s.POST("/notifications", {Admin()}, H(&S::HandleNotificationCreate));
  s.GET("/notifications", {Admin()}, H(&S::HandleNotificationList));
  s.PUT("/notifications/:id", {Admin()}, H(&S::HandleNotificationUpdate));
  s.DELETE("/notifications/:id", {Admin()}, H(&S::HandleNotificationDelete));
  s.POST("/notifications/:id/test", {Admin()}, H(&S::HandleNotificationTest));
  s.GET("/notification-log", {AnyRole()}, H(&S::HandleNotificationLogList));
  s.POST("/escalation-policies", {AdminOperator()}, H(&S::HandleEscalationPolicyCreate));
  s.GET("/escalation-policies", {AnyRole()}, H(&S::HandleEscalationPolicyList));
  s.PUT("/escalation-policies/:id", {AdminOperator()}, H(&S::HandleEscalationPolicyUpdate));
  s.DELETE("/escalation-policies/:id", {AdminOperator()}, H(&S::HandleEscalationPolicyDelete));
  s.GET("/escalation-default", {AnyRole()}, H(&S::HandleTenantDefaultEscalationGet));
  s.PUT("/escalation-default", {AdminOperator()}, H(&S::HandleTenantDefaultEscalationSet));
  s.PUT("/groups/:id/escalation-policy", {AdminOperator()}, H(&S::HandleGroupSetEscalationPolicy));
  s.POST("/webhooks", {Admin()}, H(&S::HandleWebhookCreate));
  s.GET("/webhooks", {Admin()}, H(&S::HandleWebhookList));
  s.GET("/webhooks/:id", {Admin()}, H(&S::HandleWebhookGet));
  s.PUT("/webhooks/:id", {Admin()}, H(&S::HandleWebhookUpdate));
  s.DELETE("/webhooks/:id", {Admin()}, H(&S::HandleWebhookDelete));
  s.POST("/webhooks/:id/test", {Admin()}, H(&S::HandleWebhookTest));
  s.POST("/maintenance", {AdminOperator()}, H(&S::HandleMaintenanceCreate));
  s.GET("/maintenance", {AnyRole()}, H(&S::HandleMaintenanceList));
  s.GET("/maintenance/active", {AnyRole()}, H(&S::HandleMaintenanceActive));
  s.GET("/maintenance/:id", {AnyRole()}, H(&S::HandleMaintenanceGet));
  s.PUT("/maintenance/:id", {AdminOperator()}, H(&S::HandleMaintenanceUpdate));
  s.DELETE("/maintenance/:id", {AdminOperator()}, H(&S::HandleMaintenanceDelete));
  s.GET("/devices/:id/status", {AnyRole()}, H(&S::HandleDeviceStatus));
  s.GET("/sensors/:sensorId/status", {AnyRole()}, H(&S::HandleSensorStatus));
  s.GET("/devices/:id/uptime", {AnyRole()}, H(&S::HandleDeviceUptime));
  s.GET("/sensors/:sensorId/history", {AnyRole()}, H(&S::HandleSensorHistory));
  s.GET("/status", {AnyRole()}, H(&S::HandleTenantStatus));
  s.GET("/reports/sla", {AnyRole()}, H(&S::HandleReportSLA));
  s.GET("/reports/sla/preview", {AnyRole()}, H(&S::HandleReportSLAPreview));
  s.GET("/reports/topn", {AnyRole()}, H(&S::HandleReportTopN));
  s.GET("/reports/topn/preview", {AnyRole()}, H(&S::HandleReportTopNPreview));
  s.GET("/users", {Admin()}, H(&S::HandleUserList));
  s.POST("/users", {Admin()}, H(&S::HandleUserCreate));
  s.GET("/users/:id", {Admin()}, H(&S::HandleUserGet));
  s.PUT("/users/:id", {Admin()}, H(&S::HandleUserUpdate));
  s.DELETE("/users/:id", {Admin()}, H(&S::HandleUserDelete));
  s.GET("/audit-log", {Admin()}, H(&S::HandleAuditLogList));

  http::RouteGroup discovery = s.Group("/discovery");
  discovery.Use(AdminOperator());
  discovery.GET("/suggest-subnet", H(&S::HandleDiscoverySuggestSubnet));
  discovery.POST("/scan", H(&S::HandleDiscoveryScan));
  discovery.GET("/jobs/:id", H(&S::HandleDiscoveryJobStatus));
  discovery.POST("/adopt", H(&S::HandleDiscoveryAdopt));

  // Push-sensor ingest checks its own per-sensor token.
  root.Handle("POST", "/api/v2/sensors/:sensorId/push", {}, H(&S::HandlePushIngest),
              http::RouteOptions{.max_body_bytes = kPushIngestMaxBody});
}

}  // namespace bc::control
