#include "control/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/flags.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/quote.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "control/gossip_node.h"
#include "control/migrations_hook.h"
#include "control/server.h"
#include "control/sso/config.h"
#include "db/db.h"
#include "db/timeseries.h"

#ifndef BRINDLECOT_VERSION
#define BRINDLECOT_VERSION "dev"
#endif

namespace bc::control {

std::string_view Version() { return BRINDLECOT_VERSION; }

std::string NormalizeListenAddr(std::string_view s) {
  std::string_view t = TrimSpace(s);
  long long n = 0;
  if (!t.empty() && t.find(':') == std::string_view::npos && ParseInt64(t, n)) {
    return ":" + std::string(t);
  }
  return std::string(t);
}

int LDAPPort(std::string_view value, bool use_tls) {
  long long n = 0;
  if (!value.empty() && ParseInt64(value, n) && n >= INT32_MIN && n <= INT32_MAX) {
    return static_cast<int>(n);
  }
  return use_tls ? 636 : 389;
}

std::vector<std::string> ParseSeeds(std::string_view s) { return SplitCommaList(s); }

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kGossipRefresh = std::chrono::seconds(30);

[[noreturn]] void Fatal(const std::string& message) {
  LogLine(message);
  std::_Exit(1);
}

std::string MustEnv(const char* name) {
  std::string v = Getenv(name);
  if (v.empty()) Fatal(fmt::format("control: {} environment variable is required", name));
  return v;
}

std::string RequireStrongSecret(const char* name, size_t min_len) {
  std::string v = Getenv(name);
  if (v.empty()) Fatal(fmt::format("control: {} environment variable is required", name));
  if (v.size() < min_len) {
    Fatal(fmt::format("control: {} must be at least {} bytes (got {}) — generate with: openssl rand -hex {}",
                      name, min_len, v.size(), min_len));
  }
  return v;
}

// The address from a variable, normalised, or the default when empty.
std::string ListenSetting(const char* name, const char* def) {
  std::string v = NormalizeListenAddr(Getenv(name));
  return v.empty() ? def : v;
}

}  // namespace

void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
}

int Run(int argc, char** argv) {
  // 1. Command line.
  bool version = false;
  FlagSet flags("control");
  flags.Bool("version", &version, "print version and exit");
  if (auto status = flags.Parse(argc, argv)) return *status;
  if (version) {
    std::printf("brindlecot-control version %s\n", BRINDLECOT_VERSION);
    std::fflush(stdout);
    return 0;
  }

  // 2. Settings, in the order they are checked.
  std::string database_url = MustEnv("DATABASE_URL");
  std::string http_addr = ListenSetting("HTTP_LISTEN", ":28090");
  std::string mgmt_addr = ListenSetting("MANAGEMENT_LISTEN", ":28091");
  std::string rpc_addr = NormalizeListenAddr(Getenv("BRINDLECOT_RPC_PORT"));
  if (rpc_addr.empty()) rpc_addr = NormalizeListenAddr(Getenv("BRINDLECOT_GRPC_PORT"));
  if (rpc_addr.empty()) rpc_addr = ":28092";
  std::string control_secret = RequireStrongSecret("CONTROL_SECRET", 32);
  std::string jwt_secret = RequireStrongSecret("JWT_SECRET", 32);
  if (size_t n = Getenv("BRINDLECOT_ENCRYPTION_KEY").size(); n != 32) {
    Fatal(fmt::format("control: BRINDLECOT_ENCRYPTION_KEY must be exactly 32 ASCII bytes (got {})", n));
  }
  std::string nats_url = Getenv("BRINDLECOT_NATS_URL");
  auto trusted_proxies = http::TrustedProxies::Parse(Getenv("BRINDLECOT_TRUSTED_PROXIES"));
  if (!trusted_proxies) Fatal("control: BRINDLECOT_TRUSTED_PROXIES: " + trusted_proxies.error().Message());

  // 3. The root context lives until the very end.
  auto [root, cancel_root] = WithCancel(Context::Background());

  // 4-6. Store, extensions, schema.
  LogLine("control: connecting to database");
  auto store = db::DB::New(root, database_url);
  if (!store) Fatal("control: db connect: " + store.error().Message());
  std::unique_ptr<db::DB> db = std::move(*store);
  LogLine("control: database connection established");
  if (auto st = db->EnsureExtensions(root); !st) Fatal("control: " + st.error().Message());
  if (EqualFold(Getenv("BRINDLECOT_AUTO_MIGRATE"), "false")) {
    LogLine("control: BRINDLECOT_AUTO_MIGRATE=false — skipping migration step");
  } else {
    LogLine("control: applying schema migrations");
    if (auto st = ApplyMigrations(root, *db); !st) Fatal("control: migrate: " + st.error().Message());
    LogLine("control: schema migrations applied");
  }

  // 7. The Server with its complete route table.
  ServerOptions server_opts;
  server_opts.http.trusted_proxies = std::move(*trusted_proxies);
  // The captcha service's verification address; tests and private
  // deployments point it elsewhere.
  if (std::string url = Getenv("TURNSTILE_VERIFY_URL"); !url.empty()) {
    server_opts.captcha.verify_url = url;
  }
  server_opts.discovery = discovery::SettingsFromEnv();
  auto built = Server::New(db.get(), control_secret, jwt_secret, std::move(server_opts));
  if (!built) Fatal(built.error().Message());
  std::unique_ptr<Server> server = std::move(*built);

  // 8-11. Single sign-on.
  if (std::string host = Getenv("LDAP_HOST"); !host.empty()) {
    LDAPConfig cfg;
    cfg.host = host;
    cfg.use_tls = EqualFold(Getenv("LDAP_USE_TLS"), "true");
    cfg.start_tls = EqualFold(Getenv("LDAP_START_TLS"), "true");
    cfg.port = LDAPPort(Getenv("LDAP_PORT"), cfg.use_tls);
    cfg.bind_dn = Getenv("LDAP_BIND_DN");
    cfg.bind_password = Getenv("LDAP_BIND_PASSWORD");
    cfg.base_dn = Getenv("LDAP_BASE_DN");
    cfg.user_filter = Getenv("LDAP_USER_FILTER");
    cfg.admin_group = Getenv("LDAP_ADMIN_GROUP");
    cfg.operator_group = Getenv("LDAP_OPERATOR_GROUP");
    Logf("control: LDAP SSO enabled (host={} port={} tls={})", cfg.host, cfg.port, cfg.use_tls);
    server->SetLDAPConfig(std::move(cfg));
  } else {
    LogLine("control: LDAP_HOST not set — LDAP SSO disabled");
  }
  if (std::string issuer = Getenv("OIDC_ISSUER_URL"); !issuer.empty()) {
    OIDCConfig cfg;
    cfg.issuer_url = issuer;
    cfg.client_id = Getenv("OIDC_CLIENT_ID");
    cfg.client_secret = Getenv("OIDC_CLIENT_SECRET");
    cfg.redirect_url = Getenv("OIDC_REDIRECT_URL");
    cfg.admin_claim = Getenv("OIDC_ADMIN_CLAIM");
    cfg.admin_value = Getenv("OIDC_ADMIN_VALUE");
    auto provider = NewOIDCProvider(root, cfg);
    if (!provider) Fatal("control: OIDC provider init failed: " + provider.error().Message());
    server->SetOIDCProvider(std::move(*provider));
    Logf("control: OIDC SSO enabled (issuer={})", issuer);
  } else {
    LogLine("control: OIDC_ISSUER_URL not set — OIDC SSO disabled");
  }
  if (std::string metadata = Getenv("BRINDLECOT_SAML_IDP_METADATA_URL"); !metadata.empty()) {
    SAMLConfig cfg;
    cfg.entity_id = Getenv("BRINDLECOT_SAML_ENTITY_ID");
    cfg.acs_url = Getenv("BRINDLECOT_SAML_ACS_URL");
    cfg.idp_metadata_url = metadata;
    cfg.cert_file = Getenv("BRINDLECOT_SAML_CERT_FILE");
    cfg.key_file = Getenv("BRINDLECOT_SAML_KEY_FILE");
    cfg.admin_group = Getenv("BRINDLECOT_SAML_ADMIN_GROUP");
    auto mw = NewSAMLMiddleware(cfg);
    if (!mw) Fatal("control: SAML middleware init failed: " + mw.error().Message());
    server->SetSAMLMiddleware(std::move(*mw));
    Logf("control: SAML SSO enabled (idp_metadata={} entity_id={})", metadata, cfg.entity_id);
  } else {
    LogLine("control: BRINDLECOT_SAML_IDP_METADATA_URL not set — SAML SSO disabled");
  }
  if (auto st = server->RegisterSSO(); !st) Fatal(st.error().Message());

  // 12. The metric consumer.
  if (!nats_url.empty()) {
    Logf("control: NATS consumer configured for {}", MaskURL(nats_url));
    server->SetNATSConsumer(nats_url);
  } else {
    LogLine("control: BRINDLECOT_NATS_URL not set — NATS consumer disabled");
  }

  // 13. The RPC metric service.
  if (auto st = server->StartRPC(root, rpc_addr); !st) {
    Logf("control: RPC server failed to start on {}: {}", rpc_addr, st.error().Message());
  }

  // 14. Gossip membership.
  std::unique_ptr<GossipNode> gossip;
  std::thread gossip_task;
  std::unique_ptr<PeriodicTask> gossip_refresh;
  if (std::string gossip_addr = Getenv("GOSSIP_ADDR"); !gossip_addr.empty()) {
    GossipSettings gs;
    gs.node_id = Getenv("SENSOR_NODE_ID");
    if (gs.node_id.empty()) gs.node_id = NewUUID();
    gs.addr = gossip_addr;
    gs.role = "control";
    gs.seeds = ParseSeeds(Getenv("GOSSIP_SEEDS"));
    gossip = NewGossipNode(gs);
    GossipNode* node = gossip.get();
    Context ctx = root;
    gossip_task = std::thread([node, ctx] {
      RunGuarded("control: gossip", [&] {
        if (auto st = node->Start(ctx); !st) Logf("control: gossip stopped: {}", st.error().Message());
      });
    });
    gossip_refresh = std::make_unique<PeriodicTask>(
        nullptr, [] { return std::chrono::nanoseconds(kGossipRefresh); },
        [node](const Context&) {
          RunGuarded("control: gossip refresh",
                     [&] { node->UpdateState(static_cast<int>(node->LiveMembers()), 0, 0); });
        });
    gossip_refresh->Start(ctx);
    Logf("control: gossip node started (addr={} node={} seeds={})", gs.addr, gs.node_id,
         FormatList(gs.seeds));
  }

  // Roll-up and retention of the plain time-series layer (a no-op under
  // TimescaleDB, which runs its own jobs); ends before the pool closes.
  db::TimeSeriesMaintenance maintenance(nullptr, *db);
  maintenance.Start(root);

  // 15-17. The HTTP task, the error slot and the signals.
  // The signals are caught before the start is announced, so that an
  // interrupt right after the announcement still shuts down in order.
  StopSignals stop;
  Logf("control: starting HTTP server on {} (management reserved {})", http_addr, mgmt_addr);
  std::mutex err_mu;
  std::optional<Error> server_err;
  std::thread http_task([&] {
    Status st = Ok();
    if (!RunGuarded("control: HTTP server", [&] { st = server->Start(http_addr); })) {
      st = Fail(Error::New("the HTTP server failed"));
    }
    if (!st) {
      {
        std::lock_guard lk(err_mu);
        server_err = st.error();
      }
      stop.Wake();
    }
  });
  // 18. Wait for a signal or a server failure.
  const int wake = stop.Wait();
  if (wake != 0) {
    Logf("control: received signal {}, shutting down gracefully", StopSignals::Name(wake));
  } else {
    std::lock_guard lk(err_mu);
    Logf("control: server error: {}", server_err ? server_err->Message() : std::string("unknown"));
  }

  // Shutdown.
  {
    auto [deadline, release] = WithTimeout(Context::Background(), kShutdownGrace);
    if (auto st = server->Shutdown(deadline); !st) {
      Logf("control: shutdown error: {}", st.error().Message());
    }
    LogLine("control: shutdown complete");
    release();
  }
  http_task.join();
  maintenance.Stop();
  db->Close();
  cancel_root();
  if (gossip_task.joinable()) gossip_task.join();
  if (gossip_refresh) gossip_refresh->Stop();
  // Handlers still blocked past the deadline are not waited for.
  std::_Exit(0);
}

}  // namespace bc::control
