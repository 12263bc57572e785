#include "sensor/plugins/ssl/ssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "net/netio.h"
#include "net/resolve.h"
#include "sensor/plugins/common/params.h"

namespace bc::plugins::ssl {

namespace {

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// "2027-03-01" in UTC.
std::string Date(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// The text of a failed handshake step.
std::string HandshakeError(SSL* ssl, int code) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  if (code == SSL_ERROR_SYSCALL) {
    unsigned long e = ERR_peek_last_error();
    if (e != 0) return std::string("tls: ") + ERR_reason_error_string(e);
    return errno != 0 ? "tls: " + ErrnoText(errno) : "EOF";
  }
  unsigned long e = ERR_peek_last_error();
  const char* why = e ? ERR_reason_error_string(e) : nullptr;
  return std::string("tls: ") + (why ? why : "handshake failure");
}

class Plugin final : public sensor::Plugin {
 public:
  explicit Plugin(const Options& opts) : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    if (!ctx_) return;
    if (opts.ca_file.empty())
      SSL_CTX_set_default_verify_paths(ctx_.get());
    else
      SSL_CTX_load_verify_locations(ctx_.get(), opts.ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  }

  std::string Name() const override { return "ssl"; }
  // Waits only through the shared socket helpers.
  bool RunsOnFibers() const override { return true; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    int64_t port = PositiveInt(params, "port", 443);
    int64_t timeout_ms = PositiveInt(params, "timeout_ms", 5000);
    std::string address = JoinHostPort(target, port);
    auto failed = [&](const std::string& why) {
      return MakeResult("crit", 0, "", fmt::format("TLS connect to {}: {}", address, why));
    };
    auto ended = [](const Error& e) { return e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded()); };

    net::CancelFd cancel(ctx);
    net::Deadline until = net::Clock::now() + LimitMillis(timeout_ms);
    auto conn = net::DialTCP(cancel, address, until);
    if (!conn) {
      if (ended(conn.error())) return Unknown("context cancelled");
      return failed(conn.error().Message());
    }
    if (!ctx_) return failed("tls: no client context");
    if (target.empty()) return failed("tls: no server name to verify");

    net::ScopedSigpipeBlock no_sigpipe;  // OpenSSL writes with plain write()
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), conn->get());
    net::IPAddr ip;
    if (net::IPAddr::Parse(target, ip)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), target.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl.get(), target.c_str());
      SSL_set1_host(ssl.get(), target.c_str());
    }
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_connect(ssl.get());
      if (r == 1) break;
      int code = SSL_get_error(ssl.get(), r);
      short events = code == SSL_ERROR_WANT_READ ? POLLIN : code == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0) return failed(HandshakeError(ssl.get(), code));
      auto w = net::WaitFd(cancel, conn->get(), events, until);
      if (w == net::WaitResult::kCanceled) return Unknown("context cancelled");
      if (w == net::WaitResult::kTimedOut) return failed("tls handshake: " + net::ErrIOTimeout().Message());
    }
    std::unique_ptr<X509, X509Free> cert(SSL_get1_peer_certificate(ssl.get()));
    SSL_shutdown(ssl.get());  // one close_notify, without waiting for the answer
    if (!cert) return MakeResult("crit", 0, "", fmt::format("no peer certificates presented by {}", target));

    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1)
      return failed("tls: unreadable certificate validity");
    auto not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
    return EvaluateCert(target, not_after, std::chrono::system_clock::now());
  }

 private:
  std::shared_ptr<SSL_CTX> ctx_;  // shared by every run; read-only after set-up
};

}  // namespace

sensor::Result EvaluateCert(const std::string& target, std::chrono::system_clock::time_point not_after,
                            std::chrono::system_clock::time_point now) {
  if (now > not_after)
    return MakeResult("crit", 0, "days",
                      fmt::format("certificate for {} expired on {}", target, Date(not_after)));
  double days = std::chrono::duration<double, std::ratio<3600>>(not_after - now).count() / 24;
  std::string status = days < 7 ? "crit" : days < 30 ? "warn" : "ok";
  return MakeResult(status, days, "days",
                    fmt::format("cert for {} expires {} ({} days remaining)", target, Date(not_after),
                                Fixed(days, 0)));
}

std::unique_ptr<sensor::Plugin> New() { return New(Options{}); }
std::unique_ptr<sensor::Plugin> New(const Options& opts) { return std::make_unique<Plugin>(opts); }

}  // namespace bc::plugins::ssl
