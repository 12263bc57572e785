#include "sensor/plugins/common/net.h"

#include <arpa/inet.h>
#include <ares.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace bc::plugins::net {

namespace {

int PollMillis(Deadline deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 600000 ? 600000 : static_cast<int>(left);
}

}  // namespace

std::string ErrnoText(int err) {
  // strerror_r in its GNU form; lower-cased first letter reads like the rest
  // of the messages ("connection refused").
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

namespace {

void InitAres() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addrs;
  uint16_t port = 0;
};

void OnLookup(void* arg, int status, int, ares_addrinfo* res) {
  auto* st = static_cast<LookupState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && res) {
    for (auto* n = res->nodes; n; n = n->ai_next) {
      if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
      Address a;
      std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
      a.length = n->ai_addrlen;
      if (n->ai_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(st->port);
      } else {
        reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(st->port);
      }
      st->addrs.push_back(a);
    }
  }
  if (res) ares_freeaddrinfo(res);
}

// A channel of c-ares, destroyed on every way out.
struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch) ares_destroy(ch);
  }
};

}  // namespace

const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

CancelFd::CancelFd(const Context& ctx) : ctx_(ctx) {
  fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int fd = fd_.get();
  hook_ = ctx_.OnCancel([fd] {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });
}

Deadline Earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

Deadline After(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return Clock::now() + d;
}

StatusOr<short> WaitFd(const CancelFd& cancel, int fd, short events, Deadline deadline) {
  for (;;) {
    if (auto err = cancel.ctx().Err()) return Fail(*err);
    pollfd fds[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, PollMillis(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("poll: {}", ErrnoText(errno)));
    }
    if (auto err = cancel.ctx().Err()) return Fail(*err);
    if (fds[0].revents) return fds[0].revents;
    if (deadline && Clock::now() >= *deadline) return Fail(ErrTimeout());
  }
}

std::string Address::Host() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {0};
  if (storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return buf;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  std::string host = buf;
  if (in6->sin6_scope_id != 0) {
    char ifname[IF_NAMESIZE] = {0};
    if (if_indextoname(in6->sin6_scope_id, ifname)) {
      host += "%";
      host += ifname;
    } else {
      host += fmt::format("%{}", in6->sin6_scope_id);
    }
  }
  return host;
}

std::string Address::Text() const {
  if (storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    return fmt::format("{}:{}", Host(), ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  return fmt::format("[{}]:{}", Host(), ntohs(in6->sin6_port));
}

StatusOr<std::vector<Address>> Resolve(const CancelFd& cancel, const std::string& host,
                                       uint16_t port, Deadline deadline) {
  if (host.empty()) return Fail(Error::New("missing address"));
  // Literals first: no lookup, no waiting.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
    std::vector<Address> out;
    for (auto* n = res; n; n = n->ai_next) {
      Address a;
      std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
      a.length = n->ai_addrlen;
      out.push_back(a);
      break;  // one literal, one address
    }
    ::freeaddrinfo(res);
    if (!out.empty()) return out;
  }

  InitAres();
  Channel channel;
  if (int rc = ares_init(&channel.ch); rc != ARES_SUCCESS) {
    channel.ch = nullptr;
    return Fail(Errorf("lookup {}: {}", host, ares_strerror(rc)));
  }
  LookupState st;
  st.port = port;
  ares_addrinfo_hints ah{};
  ah.ai_family = AF_UNSPEC;
  ah.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &ah, OnLookup, &st);
  while (!st.done) {
    if (auto err = cancel.ctx().Err()) return Fail(*err);
    if (deadline && Clock::now() >= *deadline) return Fail(ErrTimeout());
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    std::vector<ares_socket_t> which;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (!ev) continue;
      fds.push_back({socks[i], ev, 0});
      which.push_back(socks[i]);
    }
    fds.push_back({cancel.fd(), POLLIN, 0});
    timeval maxtv{1, 0}, tv{};
    timeval* t = ares_timeout(channel.ch, &maxtv, &tv);
    int wait = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    int own = PollMillis(deadline);
    if (own >= 0 && own < wait) wait = own;
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) return Fail(Errorf("lookup {}: poll: {}", host, ErrnoText(errno)));
    bool any = false;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      any = true;
      bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool w = fds[i].revents & POLLOUT;
      ares_process_fd(channel.ch, r ? which[i] : ARES_SOCKET_BAD, w ? which[i] : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  if (st.status == ARES_ENOTFOUND || st.status == ARES_ENODATA ||
      (st.status == ARES_SUCCESS && st.addrs.empty())) {
    return Fail(Errorf("lookup {}: no such host", host));
  }
  if (st.status != ARES_SUCCESS) return Fail(Errorf("lookup {}: {}", host, ares_strerror(st.status)));
  return st.addrs;
}

StatusOr<UniqueFd> DialTCP(const CancelFd& cancel, const std::string& host, uint16_t port,
                           Deadline deadline) {
  auto addrs = Resolve(cancel, host, port, deadline);
  if (!addrs) {
    if (addrs.error().Is(ErrTimeout())) return Fail(Errorf("dial tcp {}: i/o timeout", host));
    if (cancel.ctx().Done()) return Fail(addrs.error());
    return Fail(Error::WrapText(fmt::format("dial tcp: {}", addrs.error().Message()), addrs.error()));
  }
  std::optional<Error> last;
  for (const auto& a : *addrs) {
    UniqueFd fd(::socket(a.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) {
      last = Errorf("dial tcp {}: socket: {}", a.Text(), ErrnoText(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) {
      return fd;
    }
    if (errno != EINPROGRESS) {
      last = Errorf("dial tcp {}: connect: {}", a.Text(), ErrnoText(errno));
      continue;
    }
    auto ev = WaitFd(cancel, fd.get(), POLLOUT, deadline);
    if (!ev) {
      if (cancel.ctx().Done()) return Fail(ev.error());
      return Fail(Errorf("dial tcp {}: {}", a.Text(), ev.error().Message()));
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    last = Errorf("dial tcp {}: connect: {}", a.Text(), ErrnoText(err));
  }
  if (last) return Fail(*last);
  return Fail(Errorf("dial tcp {}: no address", host));
}

Status WriteAll(const CancelFd& cancel, int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (auto err = cancel.ctx().Err()) return Fail(*err);
    if (deadline && Clock::now() >= *deadline) return Fail(ErrTimeout());
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ev = WaitFd(cancel, fd, POLLOUT, deadline);
      if (!ev) return Fail(ev.error());
      continue;
    }
    return Fail(Error::New(ErrnoText(errno)));
  }
  return Ok();
}

}  // namespace bc::plugins::net
