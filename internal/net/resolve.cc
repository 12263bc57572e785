#include "net/resolve.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace bc::net {

bool IPAddr::Parse(std::string_view text, IPAddr& out) {
  std::string s(text);
  IPAddr a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    out = a;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    out = a;
    return true;
  }
  return false;
}

bool IPAddr::IsV4() const {
  if (family == AF_INET) return true;
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, prefix, sizeof prefix) == 0;
}

std::string IPAddr::Text() const {
  char buf[INET6_ADDRSTRLEN];
  if (family == AF_INET) return ::inet_ntop(AF_INET, bytes, buf, sizeof buf);
  if (IsV4()) return ::inet_ntop(AF_INET, bytes + 12, buf, sizeof buf);
  return ::inet_ntop(AF_INET6, bytes, buf, sizeof buf);
}

socklen_t IPAddr::ToSockaddr(int port, sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, bytes, 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sin6->sin6_addr, bytes, 16);
  return sizeof *sin6;
}

const Error& ErrNoSuchHost() {
  static const Error& e = *new Error(Error::New("no such host"));
  return e;
}

namespace {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

Resolver::~Resolver() {
  if (channel_) ares_destroy(channel_);
}

StatusOr<std::unique_ptr<Resolver>> Resolver::System() {
  InitLibrary();
  std::unique_ptr<Resolver> r(new Resolver());
  int rc = ares_init_options(&r->channel_, nullptr, 0);
  if (rc != ARES_SUCCESS) {
    r->channel_ = nullptr;
    return Fail(Errorf("resolver: {}", ares_strerror(rc)));
  }
  return r;
}

StatusOr<std::unique_ptr<Resolver>> Resolver::Server(const CancelFd& cancel, std::string_view server,
                                                     Deadline until) {
  InitLibrary();
  auto hp = SplitHostPort(server);
  if (!hp) return Fail(Error::Wrap("resolver", hp.error()));
  long long port = 0;
  const auto& port_text = hp->second;
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos ||
      !ParseInt64(port_text, port) || port < 1 || port > 65535)
    return Fail(Errorf("resolver: address {}: invalid port", port_text));

  IPAddr ip;
  if (!IPAddr::Parse(hp->first, ip)) {
    auto sys = System();
    if (!sys) return Fail(sys.error());
    auto ips = (*sys)->LookupIP(cancel, hp->first, until);
    if (!ips) return Fail(Error::Wrap("resolver", ips.error()));
    if (ips->empty()) return Fail(Errorf("resolver: lookup {}: no such host", hp->first));
    ip = ips->front();
  }

  std::unique_ptr<Resolver> r(new Resolver());
  ares_options opts{};
  char lookups[] = "b";  // ask the server only, no hosts file
  opts.lookups = lookups;
  int rc = ares_init_options(&r->channel_, &opts, ARES_OPT_LOOKUPS);
  if (rc != ARES_SUCCESS) {
    r->channel_ = nullptr;
    return Fail(Errorf("resolver: {}", ares_strerror(rc)));
  }
  ares_addr_port_node node{};
  node.next = nullptr;
  if (ip.family == AF_INET) {
    node.family = AF_INET;
    std::memcpy(&node.addr.addr4, ip.bytes, 4);
  } else {
    node.family = AF_INET6;
    std::memcpy(&node.addr.addr6, ip.bytes, 16);
  }
  node.udp_port = static_cast<int>(port);
  node.tcp_port = static_cast<int>(port);
  rc = ares_set_servers_ports(r->channel_, &node);
  if (rc != ARES_SUCCESS) return Fail(Errorf("resolver: {}", ares_strerror(rc)));
  r->where_ = ip.family == AF_INET6 && !ip.IsV4() ? fmt::format(" on [{}]:{}", ip.Text(), port)
                                                  : fmt::format(" on {}:{}", ip.Text(), port);
  return r;
}

WaitResult Resolver::Run(const CancelFd& cancel, Deadline until) {
  for (;;) {
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) return WaitResult::kReady;  // nothing pending
    auto ares_deadline = Clock::now() + std::chrono::seconds(tv.tv_sec) +
                         std::chrono::microseconds(tv.tv_usec);
    bool own_first = until && *until <= ares_deadline;
    Deadline wait_until = own_first ? until : Deadline(ares_deadline);

    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back(pollfd{socks[i], ev, 0});
    }
    auto w = WaitFds(cancel, fds, wait_until);
    if (w == WaitResult::kCanceled || (w == WaitResult::kTimedOut && own_first)) {
      ares_cancel(channel_);
      return w;
    }
    if (w == WaitResult::kTimedOut) {
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the resolver's own timers
      continue;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
      ares_socket_t wr = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
      ares_process_fd(channel_, r, wr);
    }
  }
}

Error Resolver::LimitError(const CancelFd& cancel, WaitResult w, std::string_view name) const {
  if (w == WaitResult::kTimedOut)
    return Wrapf(ErrIOTimeout(), "lookup {}{}: i/o timeout", name, where_);
  auto err = cancel.ctx().Err().value_or(ErrCanceled());
  return Wrapf(err, "lookup {}{}: {}", name, where_, err.Message());
}

namespace {

struct AddrQuery {
  bool done = false;
  int status = ARES_ECANCELLED;
  std::vector<IPAddr> ips;
};

void OnAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* q = static_cast<AddrQuery*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && res) {
    for (auto* n = res->nodes; n; n = n->ai_next) {
      IPAddr ip;
      if (n->ai_family == AF_INET) {
        ip.family = AF_INET;
        std::memcpy(ip.bytes, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, 4);
      } else if (n->ai_family == AF_INET6) {
        ip.family = AF_INET6;
        std::memcpy(ip.bytes, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      q->ips.push_back(ip);
    }
  }
  if (res) ares_freeaddrinfo(res);
}

}  // namespace

StatusOr<std::vector<IPAddr>> Resolver::LookupIP(const CancelFd& cancel, std::string_view host,
                                                 Deadline until) {
  IPAddr lit;
  if (IPAddr::Parse(host, lit)) return std::vector<IPAddr>{lit};
  std::string name(host);
  AddrQuery q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, OnAddrInfo, &q);
  auto w = Run(cancel, until);
  if (w != WaitResult::kReady) return Fail(LimitError(cancel, w, name));
  if (!q.done) return Fail(Errorf("lookup {}{}: query did not complete", name, where_));
  if (q.status == ARES_ENOTFOUND || q.status == ARES_ENODATA)
    return Fail(Wrapf(ErrNoSuchHost(), "lookup {}{}: {}", name, where_, ares_strerror(q.status)));
  if (q.status != ARES_SUCCESS)
    return Fail(Errorf("lookup {}{}: {}", name, where_, ares_strerror(q.status)));
  return std::move(q.ips);
}

StatusOr<std::vector<Address>> Resolve(const CancelFd& cancel, const std::string& host,
                                       uint16_t port, Deadline until) {
  if (host.empty()) return Fail(Error::New("missing address"));
  // Literals first: no lookup, no waiting; getaddrinfo also reads the zone
  // of a link-local IPv6 address ("fe80::1%eth0").
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
    std::vector<Address> out;
    if (res && res->ai_addrlen <= sizeof(sockaddr_storage)) {
      Address a;
      std::memcpy(&a.storage, res->ai_addr, res->ai_addrlen);
      a.length = res->ai_addrlen;
      out.push_back(a);  // one literal, one address
    }
    ::freeaddrinfo(res);
    if (!out.empty()) return out;
  }

  auto r = Resolver::System();
  if (!r) return Fail(Errorf("lookup {}: {}", host, r.error().Message()));
  auto ips = (*r)->LookupIP(cancel, host, until);
  if (!ips) {
    if (ips.error().Is(ErrNoSuchHost())) return Fail(Wrapf(ErrNoSuchHost(), "lookup {}: no such host", host));
    return Fail(ips.error());
  }
  if (ips->empty()) return Fail(Wrapf(ErrNoSuchHost(), "lookup {}: no such host", host));
  std::vector<Address> out;
  for (const auto& ip : *ips) {
    Address a;
    a.length = ip.ToSockaddr(port, a.storage);
    out.push_back(a);
  }
  return out;
}

}  // namespace bc::net
