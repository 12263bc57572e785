#include "sensor/plugins/snmp/session.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/snmpusm.h>
// clang-format on

#include <openssl/evp.h>
#include <poll.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"

namespace bc::plugins::snmp {

namespace {

// Every call into net-snmp holds this lock.
std::mutex& Lib() {
  static std::mutex mu;
  return mu;
}

// Once, under Lib(): a silent library with no MIBs, no configuration files
// and no persistent state. The directories below /dev/null cannot exist, so
// nothing is read from or written to disk.
void InitLocked() {
  static bool done = false;
  if (done) return;
  done = true;
  // Library messages would go to standard error; plugins write no log lines.
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_EMERG);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
  netsnmp_set_mib_directory("/dev/null/mibs");
  set_persistent_directory("/dev/null/snmp");
  set_configuration_directory("/dev/null/snmp");
  init_snmp("brindlecot-sensor");
}

struct PduDeleter {
  void operator()(netsnmp_pdu* p) const {
    std::lock_guard lk(Lib());
    snmp_free_pdu(p);
  }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduDeleter>;

// The state of one request, filled by the library's callback.
struct Pending {
  bool done = false;
  int op = 0;
  netsnmp_pdu* response = nullptr;  // a clone, handed on as PduPtr
};

int OnResponse(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
  auto* p = static_cast<Pending*>(magic);
  switch (op) {
    case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
      if (pdu) p->response = snmp_clone_pdu(pdu);
      [[fallthrough]];
    case NETSNMP_CALLBACK_OP_TIMED_OUT:
    case NETSNMP_CALLBACK_OP_SEND_FAILED:
    case NETSNMP_CALLBACK_OP_DISCONNECT:
      p->op = op;
      p->done = true;
      break;
    default:  // a resend, or a security error that a report or time-out follows
      break;
  }
  return 1;
}

std::string Hex(const u_char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

// Lets sessions share a v3 user entry of the library only when they need the
// same keys for it (see the file comment of session.h).
class UserGate {
 public:
  static UserGate& Get() {
    static UserGate* g = new UserGate();
    return *g;
  }

  Status Acquire(const net::CancelFd& cancel, const std::string& user, const std::string& keys) {
    std::unique_lock lk(mu_);
    auto hook = cancel.ctx().OnCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    for (;;) {
      if (auto err = cancel.ctx().Err()) {
        lk.unlock();
        return Fail(*err);
      }
      auto& e = entries_[user];
      if (e.active == 0 || e.keys == keys) {
        e.keys = keys;
        ++e.active;
        lk.unlock();
        return Ok();
      }
      cv_.wait(lk);
    }
  }

  void Release(const std::string& user) {
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(user);
      if (it != entries_.end() && --it->second.active == 0) entries_.erase(it);
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    std::string keys;
    int active = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
};

const oid* AuthOid(AuthProto p, size_t& len) {
  len = 10;
  switch (p) {
    case AuthProto::MD5: return usmHMACMD5AuthProtocol;
    case AuthProto::SHA: return usmHMACSHA1AuthProtocol;
    case AuthProto::SHA224: return usmHMAC128SHA224AuthProtocol;
    case AuthProto::SHA256: return usmHMAC192SHA256AuthProtocol;
    case AuthProto::SHA384: return usmHMAC256SHA384AuthProtocol;
    case AuthProto::SHA512: return usmHMAC384SHA512AuthProtocol;
  }
  return usmHMACSHA1AuthProtocol;
}

const oid* PrivOid(PrivProto p, size_t& len) {
  switch (p) {
    case PrivProto::DES: len = OID_LENGTH(usmDESPrivProtocol); return usmDESPrivProtocol;
    case PrivProto::AES: len = OID_LENGTH(usmAESPrivProtocol); return usmAESPrivProtocol;
    case PrivProto::AES192: len = OID_LENGTH(usmAES192PrivProtocol); return usmAES192PrivProtocol;
    case PrivProto::AES256: len = OID_LENGTH(usmAES256PrivProtocol); return usmAES256PrivProtocol;
  }
  len = OID_LENGTH(usmAESPrivProtocol);
  return usmAESPrivProtocol;
}

Variable Copy(const netsnmp_variable_list* v) {
  Variable out;
  for (size_t i = 0; i < v->name_length; ++i) out.oid.push_back(static_cast<uint32_t>(v->name[i]));
  out.name = FormatOid(out.oid);
  out.type = v->type;
  switch (v->type) {
    case ASN_INTEGER:
      if (v->val.integer) out.integer = *v->val.integer;
      break;
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      if (v->val.integer) out.integer = static_cast<uint32_t>(*v->val.integer);
      break;
    case ASN_COUNTER:
      if (v->val.integer) out.counter = static_cast<uint32_t>(*v->val.integer);
      break;
    case ASN_COUNTER64:
      if (v->val.counter64) {
        out.counter = (static_cast<uint64_t>(static_cast<uint32_t>(v->val.counter64->high)) << 32) |
                      static_cast<uint32_t>(v->val.counter64->low);
      }
      break;
    case ASN_OCTET_STR:
      if (v->val.string) out.bytes.assign(reinterpret_cast<const char*>(v->val.string), v->val_len);
      break;
    case ASN_OBJECT_ID:
      if (v->val.objid) {
        for (size_t i = 0; i < v->val_len / sizeof(oid); ++i) {
          out.objid.push_back(static_cast<uint32_t>(v->val.objid[i]));
        }
      }
      break;
    default:
      break;
  }
  return out;
}

// Under Lib().
std::string SessionErrorLocked(void* sp) {
  int liberr = 0, snmperr = 0;
  char* text = nullptr;
  snmp_sess_error(sp, &liberr, &snmperr, &text);
  std::string out = text ? text : "SNMP error";
  free(text);
  return out;
}

bool InSubtree(const Oid& root, const Oid& o) {
  return o.size() > root.size() && std::equal(root.begin(), root.end(), o.begin());
}

int Compare(const Oid& a, const Oid& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())   ? -1
         : std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end()) ? 1
                                                                                : 0;
}

// The key of a pass phrase (RFC 3414 password-to-key), kept per protocol and
// pass phrase: deriving it hashes a megabyte, and every v3 check needs it.
// Runs without the library lock; the derivation touches no library state.
StatusOr<std::string> PassphraseKey(AuthProto proto, const std::string& pass) {
  static std::mutex mu;
  static std::map<std::string, std::string>* cache = new std::map<std::string, std::string>();
  const std::string id = Sha256(fmt::format("{}|{}", static_cast<int>(proto), pass));
  {
    std::lock_guard lk(mu);
    if (auto it = cache->find(id); it != cache->end()) return it->second;
  }
  size_t alen = 0;
  const oid* aoid = AuthOid(proto, alen);
  u_char key[USM_AUTH_KU_LEN];
  size_t key_len = sizeof key;
  if (generate_Ku(aoid, static_cast<u_int>(alen), reinterpret_cast<const u_char*>(pass.data()),
                  pass.size(), key, &key_len) != SNMPERR_SUCCESS) {
    return Fail(Error::New("cannot derive a key"));
  }
  std::string out(reinterpret_cast<const char*>(key), key_len);
  std::lock_guard lk(mu);
  if (cache->size() >= 1024) cache->clear();
  (*cache)[id] = out;
  return out;
}

}  // namespace

std::vector<Variable> VariablesOf(const netsnmp_pdu& pdu) {
  std::vector<Variable> out;
  for (auto* v = pdu.variables; v; v = v->next_variable) out.push_back(Copy(v));
  return out;
}

std::optional<Oid> ParseOid(std::string_view text) {
  if (text.starts_with(".")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Oid out;
  for (auto& part : Split(text, '.')) {
    if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    uint64_t v = std::stoull(part);
    if (v > UINT32_MAX) return std::nullopt;
    out.push_back(static_cast<uint32_t>(v));
  }
  if (out.size() > MAX_OID_LEN) return std::nullopt;
  return out;
}

std::string FormatOid(const Oid& oid) {
  std::string out;
  for (auto v : oid) out += fmt::format(".{}", v);
  return out;
}

struct Session::Impl {
  void* sp = nullptr;
  SessionSettings settings;
  std::string keys;       // digest of the v3 keys, for the user gate
  std::string gate_user;  // engine id and user name, once held
  bool discovered = false;

  ~Impl() {
    Close();
    if (!gate_user.empty()) UserGate::Get().Release(gate_user);
  }

  void Close() {
    if (!sp) return;
    std::lock_guard lk(Lib());
    snmp_sess_close(sp);
    sp = nullptr;
  }

  // Sends `pdu` (taking it) and waits for its answer. When the context ends
  // first, the session is closed at once, which drops the request.
  StatusOr<PduPtr> Exchange(const net::CancelFd& cancel, netsnmp_pdu* pdu) {
    if (!sp) {
      PduPtr drop(pdu);
      return Fail(Error::New("session closed"));
    }
    Pending pending;
    int fd = -1;
    {
      std::lock_guard lk(Lib());
      if (!snmp_sess_async_send(sp, pdu, OnResponse, &pending)) {
        std::string text = SessionErrorLocked(sp);
        snmp_free_pdu(pdu);
        return Fail(Error::New(text));
      }
      fd = snmp_sess_transport(sp)->sock;
    }
    netsnmp_large_fd_set set;
    netsnmp_large_fd_set_init(&set, FD_SETSIZE);
    std::optional<Error> err;
    while (!pending.done) {
      int numfds = 0, block = 1;
      timeval tv{};
      {
        std::lock_guard lk(Lib());
        NETSNMP_LARGE_FD_ZERO(&set);
        snmp_sess_select_info2(sp, &numfds, &set, &tv, &block);
      }
      int wait = block ? -1 : static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
      pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, wait);
      if (auto e = cancel.ctx().Err()) {
        err = *e;
        break;
      }
      if (n < 0) continue;
      std::lock_guard lk(Lib());
      if (fds[0].revents) {
        NETSNMP_LARGE_FD_ZERO(&set);
        NETSNMP_LARGE_FD_SET(fd, &set);
        snmp_sess_read2(sp, &set);
      } else if (n == 0) {
        snmp_sess_timeout(sp);
      }
    }
    netsnmp_large_fd_set_cleanup(&set);
    if (err) {
      // The request still points at `pending`: drop it with the session.
      Close();
      if (pending.response) PduPtr drop(pending.response);
      return Fail(*err);
    }
    PduPtr response(pending.response);
    switch (pending.op) {
      case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
        if (!response) return Fail(Error::New("empty response"));
        return response;
      case NETSNMP_CALLBACK_OP_TIMED_OUT:
        return Fail(Errorf("request timeout (after {} retries)", settings.retries));
      default: {
        std::lock_guard lk(Lib());
        return Fail(Error::New(SessionErrorLocked(sp)));
      }
    }
  }

  // The response of a request, or the report that came instead.
  StatusOr<PduPtr> Request(const net::CancelFd& cancel, netsnmp_pdu* pdu) {
    if (auto st = Discover(cancel); !st) {
      PduPtr drop(pdu);
      return Fail(st.error());
    }
    auto r = Exchange(cancel, pdu);
    if (!r) return r;
    if ((*r)->command == SNMP_MSG_REPORT) {
      std::lock_guard lk(Lib());
      return Fail(Error::New(snmp_api_errstring(snmpv3_get_report_type(r->get()))));
    }
    return r;
  }

  // v3: learns the agent's engine id with a probe, then enters the user with
  // keys localised to that engine.
  Status Discover(const net::CancelFd& cancel) {
    if (settings.version != Version::V3 || discovered) return Ok();
    netsnmp_pdu* probe;
    {
      std::lock_guard lk(Lib());
      probe = snmp_pdu_create(SNMP_MSG_GET);
      probe->version = SNMP_VERSION_3;
      probe->securityName = strdup("");
      probe->securityNameLen = 0;
      probe->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
      probe->securityModel = SNMP_SEC_MODEL_USM;
    }
    auto r = Exchange(cancel, probe);
    if (!r) return Fail(r.error());
    std::string user;
    {
      std::lock_guard lk(Lib());
      netsnmp_session* ss = snmp_sess_session(sp);
      const netsnmp_pdu* report = r->get();
      if (ss->securityEngineIDLen == 0 && report->securityEngineIDLen > 0) {
        ss->securityEngineID = static_cast<u_char*>(
            netsnmp_memdup(report->securityEngineID, report->securityEngineIDLen));
        ss->securityEngineIDLen = report->securityEngineIDLen;
      }
      if (ss->contextEngineIDLen == 0 && ss->securityEngineIDLen > 0) {
        ss->contextEngineID =
            static_cast<u_char*>(netsnmp_memdup(ss->securityEngineID, ss->securityEngineIDLen));
        ss->contextEngineIDLen = ss->securityEngineIDLen;
      }
      if (ss->securityEngineIDLen == 0) return Fail(Error::New("engine id discovery failed"));
      user = Hex(ss->securityEngineID, ss->securityEngineIDLen) + "/" + settings.username;
    }
    if (auto st = UserGate::Get().Acquire(cancel, user, keys); !st) {
      Close();
      return st;
    }
    gate_user = user;
    std::lock_guard lk(Lib());
    // An entry left by an earlier session keeps that session's keys; this
    // session's keys replace it (the gate makes sure nobody else needs the
    // old ones now).
    netsnmp_session* ss = snmp_sess_session(sp);
    if (struct usmUser* old = usm_get_user(ss->securityEngineID, ss->securityEngineIDLen,
                                           ss->securityName)) {
      usm_remove_user(old);
      usm_free_user(old);
    }
    if (create_user_from_session(ss) != SNMPERR_SUCCESS) {
      return Fail(Error::New("cannot enter the user with its keys"));
    }
    discovered = true;
    return Ok();
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

StatusOr<std::unique_ptr<Session>> Session::Open(const SessionSettings& settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;

  std::string peer = settings.peer.Family() == AF_INET6
                         ? fmt::format("udp6:{}", settings.peer.Text())
                         : fmt::format("udp:{}", settings.peer.Text());
  std::string community = settings.community;
  std::string username = settings.username;

  {
    std::lock_guard lk(Lib());
    InitLocked();
  }
  // v3 keys first, outside the library lock.
  std::string auth_key, priv_key;
  if (settings.version == Version::V3 && settings.level != Level::NoAuthNoPriv) {
    if (settings.auth_pass.empty()) return Fail(Error::New("authentication pass phrase is required"));
    auto k = PassphraseKey(settings.auth, settings.auth_pass);
    if (!k) {
      return Fail(Errorf("cannot use the authentication pass phrase (at least {} characters)",
                         USM_LENGTH_P_MIN));
    }
    auth_key = *k;
  }
  if (settings.version == Version::V3 && settings.level == Level::AuthPriv) {
    if (settings.priv_pass.empty()) return Fail(Error::New("privacy pass phrase is required"));
    auto k = PassphraseKey(settings.auth, settings.priv_pass);
    if (!k) {
      return Fail(Errorf("cannot use the privacy pass phrase (at least {} characters)",
                         USM_LENGTH_P_MIN));
    }
    priv_key = *k;
  }

  std::lock_guard lk(Lib());
  netsnmp_session s;
  snmp_sess_init(&s);
  s.peername = peer.data();
  s.timeout = static_cast<long>(settings.timeout_us);
  s.retries = settings.retries;
  s.flags |= SNMP_FLAGS_DONT_PROBE;
  switch (settings.version) {
    case Version::V1: s.version = SNMP_VERSION_1; break;
    case Version::V2c: s.version = SNMP_VERSION_2c; break;
    case Version::V3: s.version = SNMP_VERSION_3; break;
  }
  if (settings.version != Version::V3) {
    s.community = reinterpret_cast<u_char*>(community.data());
    s.community_len = community.size();
  } else {
    s.securityModel = SNMP_SEC_MODEL_USM;
    s.securityName = username.data();
    s.securityNameLen = username.size();
    size_t alen = 0, plen = 0;
    const oid* aoid = AuthOid(settings.auth, alen);
    const oid* poid = PrivOid(settings.priv, plen);
    s.securityAuthProto = const_cast<oid*>(aoid);
    s.securityAuthProtoLen = alen;
    s.securityPrivProto = const_cast<oid*>(poid);
    s.securityPrivProtoLen = plen;
    switch (settings.level) {
      case Level::NoAuthNoPriv: s.securityLevel = SNMP_SEC_LEVEL_NOAUTH; break;
      case Level::AuthNoPriv: s.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV; break;
      case Level::AuthPriv: s.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV; break;
    }
    std::memcpy(s.securityAuthKey, auth_key.data(), auth_key.size());
    s.securityAuthKeyLen = auth_key.size();
    std::memcpy(s.securityPrivKey, priv_key.data(), priv_key.size());
    s.securityPrivKeyLen = priv_key.size();
    impl->keys = Sha256(fmt::format("{}|{}|{}|{}|{}", static_cast<int>(settings.level),
                                    static_cast<int>(settings.auth), Hex(s.securityAuthKey, s.securityAuthKeyLen),
                                    static_cast<int>(settings.priv), Hex(s.securityPrivKey, s.securityPrivKeyLen)));
  }
  impl->sp = snmp_sess_open(&s);
  // Opening clears the flag; engine discovery stays ours (asynchronous).
  if (impl->sp) snmp_sess_session(impl->sp)->flags |= SNMP_FLAGS_DONT_PROBE;
  // The session keeps copies; do not let the stack strings outlive it.
  s.peername = nullptr;
  s.community = nullptr;
  s.securityName = nullptr;
  s.securityAuthProto = nullptr;
  s.securityPrivProto = nullptr;
  if (!impl->sp) {
    int liberr = 0, snmperr = 0;
    char* text = nullptr;
    snmp_error(&s, &liberr, &snmperr, &text);
    std::string msg = text ? text : "cannot open the session";
    free(text);
    return Fail(Error::New(msg));
  }
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

StatusOr<std::vector<Variable>> Session::Get(const net::CancelFd& cancel,
                                             const std::vector<Oid>& oids) {
  if (oids.size() > kMaxOids) {
    return Fail(Errorf("oid count ({}) is greater than the maximum of {} per request", oids.size(),
                       kMaxOids));
  }
  netsnmp_pdu* pdu;
  {
    std::lock_guard lk(Lib());
    pdu = snmp_pdu_create(SNMP_MSG_GET);
    for (const auto& o : oids) {
      std::vector<oid> id(o.begin(), o.end());
      snmp_add_null_var(pdu, id.data(), id.size());
    }
  }
  auto r = impl_->Request(cancel, pdu);
  if (!r) return Fail(r.error());
  std::lock_guard lk(Lib());
  return VariablesOf(**r);
}

StatusOr<std::vector<Variable>> Session::Walk(const net::CancelFd& cancel, const Oid& root) {
  std::vector<Variable> out;
  Oid last = root;
  bool first_request = true;
  for (;;) {
    netsnmp_pdu* pdu;
    {
      std::lock_guard lk(Lib());
      if (impl_->settings.version == Version::V1) {
        pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
      } else {
        pdu = snmp_pdu_create(SNMP_MSG_GETBULK);
        pdu->non_repeaters = 0;
        pdu->max_repetitions = 50;
      }
      std::vector<oid> id(last.begin(), last.end());
      snmp_add_null_var(pdu, id.data(), id.size());
    }
    auto r = impl_->Request(cancel, pdu);
    if (!r) return Fail(r.error());
    std::vector<Variable> vars;
    long errstat;
    {
      std::lock_guard lk(Lib());
      errstat = (*r)->errstat;
      vars = VariablesOf(**r);
    }
    if (errstat == SNMP_ERR_NOSUCHNAME && impl_->settings.version == Version::V1) return out;
    if (errstat != SNMP_ERR_NOERROR) {
      std::lock_guard lk(Lib());
      return Fail(Errorf("error status {}: {}", errstat, snmp_errstring(static_cast<int>(errstat))));
    }
    if (vars.empty()) return out;
    for (size_t i = 0; i < vars.size(); ++i) {
      auto& v = vars[i];
      if (v.type == tag::kEndOfMibView || v.type == tag::kNoSuchObject ||
          v.type == tag::kNoSuchInstance) {
        return out;
      }
      if (!InSubtree(root, v.oid)) {
        // A root that names one instance: nothing lies below it, so read
        // the root itself.
        if (first_request && i == 0) {
          auto got = Get(cancel, {root});
          if (!got) return Fail(got.error());
          for (auto& g : *got) {
            if (g.type != tag::kNoSuchObject && g.type != tag::kNoSuchInstance &&
                g.type != tag::kEndOfMibView && g.oid == root) {
              out.push_back(std::move(g));
            }
          }
        }
        return out;
      }
      if (Compare(v.oid, last) <= 0) return Fail(Errorf("OID not increasing: {}", v.name));
      last = v.oid;
      out.push_back(std::move(v));
    }
    first_request = false;
  }
}

}  // namespace bc::plugins::snmp
