#include "identity/ldap.h"

#include <ldap.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace bc::identity {

namespace {

struct Unbind {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
struct ValuesFree {
  void operator()(berval** v) const { ldap_value_free_len(v); }
};
struct MemFree {
  void operator()(char* p) const { ldap_memfree(p); }
};
struct BerFree {
  void operator()(BerElement* b) const { ber_free(b, 0); }
};

using Handle = std::unique_ptr<LDAP, Unbind>;

// The library's text for `rc`, with the server's diagnostic message when
// it sent one.
std::string Reason(LDAP* ld, int rc) {
  std::string out = ldap_err2string(rc);
  char* diag = nullptr;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
      diag != nullptr) {
    std::unique_ptr<char, MemFree> hold(diag);
    if (*diag != '\0') out += std::string(": ") + diag;
  }
  return out;
}

int SimpleBind(LDAP* ld, const std::string& dn, const std::string& password) {
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

std::string HostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

// The end of the whole check: the configured limit, cut to the context's
// deadline.
std::chrono::steady_clock::time_point Deadline(const Context& ctx, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  if (auto d = ctx.Deadline()) end = std::min(end, *d);
  return end;
}

// Each network step: the configured limit, cut to what the context has left.
timeval StepTimeout(const Context& ctx, std::chrono::milliseconds limit) {
  auto d = std::chrono::duration_cast<std::chrono::microseconds>(limit);
  if (auto left = ctx.Remaining()) {
    d = std::min(d, std::chrono::duration_cast<std::chrono::microseconds>(*left));
  }
  d = std::max(d, std::chrono::microseconds(1000));
  return timeval{static_cast<time_t>(d.count() / 1'000'000), static_cast<suseconds_t>(d.count() % 1'000'000)};
}

// Ends the connection when the check's time is up: the library bounds its
// binds and searches, but not the TLS handshake of ldaps, so a server that
// accepts and then stays silent would hold the caller. The socket is known
// from the library's connect callback and forgotten before the library
// closes it, so the shutdown never reaches a socket of someone else.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::steady_clock::time_point deadline)
      : thread_([this, deadline] {
          std::unique_lock lk(mu_);
          if (cv_.wait_until(lk, deadline, [&] { return done_; })) return;
          if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  ldap_conncb* callbacks() { return &cb_; }

 private:
  static int OnConnect(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* c) {
    auto* self = static_cast<Watchdog*>(c->lc_arg);
    ber_socket_t fd = -1;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1) {
      std::lock_guard lk(self->mu_);
      self->fd_ = fd;
    }
    return 0;
  }
  static void OnClose(LDAP*, Sockbuf*, ldap_conncb* c) {
    auto* self = static_cast<Watchdog*>(c->lc_arg);
    std::lock_guard lk(self->mu_);
    self->fd_ = -1;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int fd_ = -1;
  ldap_conncb cb_{&OnConnect, &OnClose, this};
  std::thread thread_;  // last: started once the rest is set
};

StatusOr<Handle> Dial(const Context& ctx, const LDAPConfig& cfg, const std::string& addr,
                      Watchdog& watchdog) {
  auto dial_err = [&](const std::string& why) { return Fail(Errorf("ldap: dial {}: {}", addr, why)); };
  const std::string uri = (cfg.use_tls ? "ldaps://" : "ldap://") + addr;
  LDAP* raw = nullptr;
  if (int rc = ldap_initialize(&raw, uri.c_str()); rc != LDAP_SUCCESS) return dial_err(ldap_err2string(rc));
  Handle ld(raw);
  const int version = LDAP_VERSION3;
  const timeval step = StepTimeout(ctx, cfg.timeout);
  const int deref = LDAP_DEREF_NEVER;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &step);
  ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &step);
  ldap_set_option(ld.get(), LDAP_OPT_DEREF, &deref);
  ldap_set_option(ld.get(), LDAP_OPT_CONNECT_CB, watchdog.callbacks());
  if (cfg.use_tls || cfg.start_tls) {
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (!cfg.ca_file.empty()) ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, cfg.ca_file.c_str());
    const int is_server = 0;
    if (int rc = ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &is_server); rc != LDAP_OPT_SUCCESS) {
      return dial_err("cannot set up TLS: " + Reason(ld.get(), rc));
    }
  }
  if (ctx.Done()) return dial_err(ctx.Err()->Message());
  if (int rc = ldap_connect(ld.get()); rc != LDAP_SUCCESS) return dial_err(Reason(ld.get(), rc));
  if (cfg.start_tls && !cfg.use_tls) {
    if (int rc = ldap_start_tls_s(ld.get(), nullptr, nullptr); rc != LDAP_SUCCESS) {
      return Fail(Errorf("ldap: starttls: {}", Reason(ld.get(), rc)));
    }
  }
  return ld;
}

// The values of the entry's first attribute named exactly `name`.
std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const std::string& name) {
  std::vector<std::string> out;
  BerElement* ber_raw = nullptr;
  for (char* a = ldap_first_attribute(ld, entry, &ber_raw); a != nullptr;
       a = ldap_next_attribute(ld, entry, ber_raw)) {
    std::unique_ptr<char, MemFree> attr(a);
    if (name != a) continue;
    std::unique_ptr<berval*, ValuesFree> vals(ldap_get_values_len(ld, entry, a));
    for (berval** v = vals.get(); v != nullptr && *v != nullptr; ++v) {
      out.emplace_back((*v)->bv_val != nullptr ? std::string((*v)->bv_val, (*v)->bv_len) : std::string());
    }
    break;
  }
  std::unique_ptr<BerElement, BerFree> ber(ber_raw);
  return out;
}

std::string Filter(const std::string& pattern, const std::string& username) {
  const std::string value = EscapeLDAPFilterValue(username);
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "%s") == 0) {
      out += value;
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace

LDAPConfig ApplyLDAPDefaults(LDAPConfig cfg) {
  if (cfg.port == 0) cfg.port = cfg.use_tls ? 636 : 389;
  if (cfg.user_filter.empty()) cfg.user_filter = "(uid=%s)";
  if (cfg.group_attr.empty()) cfg.group_attr = "memberOf";
  return cfg;
}

std::string EscapeLDAPFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0 || c > 0x7f) {
      out += fmt::format("\\{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string MapLDAPGroupsToRole(const std::vector<std::string>& groups, const std::string& admin_group,
                                const std::string& operator_group) {
  bool op = false;
  for (const auto& g : groups) {
    if (!admin_group.empty() && g == admin_group) return "admin";
    if (!operator_group.empty() && g == operator_group) op = true;
  }
  return op ? "operator" : "viewer";
}

StatusOr<LDAPIdentity> LDAPAuth(const Context& ctx, const std::string& username, const std::string& password,
                                const LDAPConfig& given) {
  const LDAPConfig cfg = ApplyLDAPDefaults(given);
  if (password.empty()) return Fail(Error::New("ldap: empty password"));
  if (cfg.bind_password.empty()) return Fail(Error::New("ldap: service bind failed: empty password"));
  const std::string addr = HostPort(cfg.host, cfg.port);
  // Declared before the handle, so it outlives the handle's callbacks.
  Watchdog watchdog(Deadline(ctx, cfg.timeout));
  auto ld = Dial(ctx, cfg, addr, watchdog);
  if (!ld) return Fail(ld.error());
  LDAP* h = ld->get();

  if (int rc = SimpleBind(h, cfg.bind_dn, cfg.bind_password); rc != LDAP_SUCCESS) {
    return Fail(Errorf("ldap: service bind failed: {}", Reason(h, rc)));
  }

  const std::string filter = Filter(cfg.user_filter, username);
  std::string group_attr = cfg.group_attr;
  std::string mail = "mail";
  char* attrs[] = {const_cast<char*>("dn"), group_attr.data(), mail.data(), nullptr};
  timeval step = StepTimeout(ctx, cfg.timeout);
  LDAPMessage* res_raw = nullptr;
  int rc = ldap_search_ext_s(h, cfg.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr,
                             nullptr, &step, LDAP_NO_LIMIT, &res_raw);
  std::unique_ptr<LDAPMessage, MsgFree> res(res_raw);
  if (rc != LDAP_SUCCESS) return Fail(Errorf("ldap: search failed: {}", Reason(h, rc)));
  const int n = ldap_count_entries(h, res.get());
  if (n <= 0) return Fail(Error::New("ldap: user not found"));
  if (n > 1) return Fail(Errorf("ldap: ambiguous search \xe2\x80\x94 multiple entries for \"{}\"", username));
  LDAPMessage* entry = ldap_first_entry(h, res.get());
  if (entry == nullptr) return Fail(Error::New("ldap: search failed: no entry in the answer"));
  std::unique_ptr<char, MemFree> dn(ldap_get_dn(h, entry));
  if (!dn || *dn == '\0') return Fail(Error::New("ldap: search failed: entry without a name"));

  LDAPIdentity who;
  who.dn = dn.get();
  auto mails = Values(h, entry, mail);
  if (!mails.empty()) who.email = mails.front();
  who.role = MapLDAPGroupsToRole(Values(h, entry, group_attr), cfg.admin_group, cfg.operator_group);

  if (ctx.Done()) return Fail(*ctx.Err());
  if (SimpleBind(h, who.dn, password) != LDAP_SUCCESS) return Fail(Error::New("ldap: invalid credentials"));
  return who;
}

}  // namespace bc::identity
