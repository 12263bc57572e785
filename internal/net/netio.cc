#include "net/netio.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/fiber_loop.h"
#include "net/resolve.h"

namespace bc::net {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

CancelFd::CancelFd(const Context& ctx) : ctx_(ctx) {
  if (net::FiberLoop::OnFiber()) return;
  fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  int fd = fd_.get();
  hook_ = ctx_.OnCancel([fd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
}

namespace {

timespec ToTimespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

Deadline Earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

Deadline After(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return Clock::now() + d;
}

WaitResult WaitFds(const CancelFd& cancel, std::span<pollfd> fds, Deadline until) {
  // The caller's descriptors and the context's wake-up: on the stack for
  // the usual few.
  pollfd few[8];
  std::vector<pollfd> many;
  std::span<pollfd> all;
  if (fds.size() < std::size(few)) {
    std::copy(fds.begin(), fds.end(), few);
    all = std::span<pollfd>(few, fds.size() + 1);
  } else {
    many.assign(fds.begin(), fds.end());
    many.push_back(pollfd{});
    all = many;
  }
  all.back() = pollfd{cancel.fd(), POLLIN, 0};
  // Once a limit has passed, a descriptor that holds an event when looked
  // at still counts: how long this run took to come back to its wait (a
  // busy loop, a thread that was not scheduled) is the agent's time, not
  // the peer's. Only a context that was cancelled wins over it.
  auto ready_now = [&] {
    for (auto& p : fds) p.revents = 0;
    return ::poll(fds.data(), fds.size(), 0) > 0;
  };
  auto past_deadline = [&] {
    auto err = cancel.ctx().Err();
    return err && err->Is(ErrDeadlineExceeded());
  };
  for (;;) {
    if (cancel.ctx().Done()) return past_deadline() && ready_now() ? WaitResult::kReady : WaitResult::kCanceled;
    auto ctx_deadline = cancel.ctx().Deadline();
    Deadline limit = until;
    if (ctx_deadline && (!limit || *ctx_deadline < *limit)) limit = ctx_deadline;
    auto now = Clock::now();
    const bool on_fiber = net::FiberLoop::OnFiber();
    if (limit && *limit <= now) {
      if (ready_now()) return WaitResult::kReady;
      if (ctx_deadline && *ctx_deadline <= now) {
        // The context's own timer ends it at its deadline; wait for that so
        // callers see its error.
        if (on_fiber) {
          net::FiberLoop::Poll({}, std::nullopt, &cancel.ctx());
        } else {
          cancel.ctx().Wait();
        }
        return WaitResult::kCanceled;
      }
      return WaitResult::kTimedOut;
    }
    int n;
    if (on_fiber) {
      // Parks this check's fiber; the loop's thread carries the others.
      n = net::FiberLoop::Poll(all, limit, &cancel.ctx());
    } else {
      timespec ts;
      if (limit) ts = ToTimespec(*limit - now);
      for (auto& p : all) p.revents = 0;
      n = ::ppoll(all.data(), all.size(), limit ? &ts : nullptr, nullptr);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kCanceled;  // cannot wait any longer: give up the run
    }
    const bool ended = all.back().revents != 0 || cancel.ctx().Done();
    if (ended && !past_deadline()) return WaitResult::kCanceled;
    if (n == 0 && !ended) continue;  // re-evaluates the limits above
    bool any = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      any = any || fds[i].revents != 0;
    }
    if (!ended) return WaitResult::kReady;
    return any || ready_now() ? WaitResult::kReady : WaitResult::kCanceled;
  }
}

WaitResult WaitFd(const CancelFd& cancel, int fd, short events, Deadline until) {
  pollfd p{fd, events, 0};
  return WaitFds(cancel, std::span<pollfd>(&p, 1), until);
}

StatusOr<short> WaitEvents(const CancelFd& cancel, int fd, short events, Deadline until) {
  pollfd p{fd, events, 0};
  switch (WaitFds(cancel, std::span<pollfd>(&p, 1), until)) {
    case WaitResult::kReady:
      return p.revents;
    case WaitResult::kTimedOut:
      return Fail(ErrIOTimeout());
    case WaitResult::kCanceled:
      break;
  }
  return Fail(cancel.ctx().Err().value_or(ErrCanceled()));
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  if (net::FiberLoop::OnFiber()) {
    // The fibers' thread keeps SIGPIPE blocked for its whole life.
    was_pending_ = was_blocked_ = true;
    return;
  }
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      sigtimedwait(&pipe, nullptr, &zero);
    }
  }
  if (!was_blocked_) pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

const Error& ErrIOTimeout() {
  static const Error& e = *new Error(Error::New("i/o timeout"));
  return e;
}

std::string Address::Host() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {0};
  if (storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return buf;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  std::string host = buf;
  if (in6->sin6_scope_id != 0) {
    char ifname[IF_NAMESIZE] = {0};
    if (::if_indextoname(in6->sin6_scope_id, ifname)) {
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

StatusOr<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("address {}: {}", address, why));
  };
  std::string_view host, port;
  if (!address.empty() && address[0] == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (address[end + 1] != ':') return fail("missing port in address");
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
    if (host.find('[') != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

namespace {

Error LimitError(const CancelFd& cancel, WaitResult w, std::string_view prefix) {
  if (w == WaitResult::kTimedOut) return Wrapf(ErrIOTimeout(), "{}: i/o timeout", prefix);
  auto err = cancel.ctx().Err().value_or(ErrCanceled());
  return Wrapf(err, "{}: {}", prefix, err.Message());
}

// One address to connect to and its text in error messages (made only
// for an error): the address as given, or the text of `addr`.
struct DialTarget {
  Address addr;
  std::optional<IPAddr> ip;
  int port = 0;
  std::string Text() const {
    if (!ip) return addr.Text();
    return ip->family == AF_INET6 && !ip->IsV4() ? fmt::format("[{}]:{}", ip->Text(), port)
                                                 : fmt::format("{}:{}", ip->Text(), port);
  }
};

// One connect attempt to one address.
StatusOr<UniqueFd> ConnectOne(const CancelFd& cancel, const DialTarget& to, Deadline until,
                              bool no_delay) {
  auto prefix = [&] { return "dial tcp " + to.Text(); };
  UniqueFd fd(::socket(to.addr.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Errorf("{}: socket: {}", prefix(), ErrnoText(errno)));
  if (no_delay) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (until && *until <= Clock::now())
    return Fail(LimitError(cancel, WaitResult::kTimedOut, prefix()));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.addr.storage), to.addr.length) == 0)
    return fd;
  if (errno != EINPROGRESS && errno != EINTR)
    return Fail(Errorf("{}: connect: {}", prefix(), ErrnoText(errno)));
  // A nearby peer has often answered by the time connect returns (on the
  // loopback always): a look without waiting then spares the wait, and a
  // clean "writable" needs no question for the connect's error.
  pollfd now{fd.get(), POLLOUT, 0};
  const bool done = ::poll(&now, 1, 0) == 1 && !cancel.ctx().Done();
  if (done && now.revents == POLLOUT) return fd;
  if (!done) {
    auto w = WaitFd(cancel, fd.get(), POLLOUT, until);
    if (w != WaitResult::kReady) return Fail(LimitError(cancel, w, prefix()));
  }
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
  if (soerr != 0) return Fail(Errorf("{}: connect: {}", prefix(), ErrnoText(soerr)));
  return fd;
}

// Tries the addresses in order: a limit ends the whole dial, a refused
// address lets the next one try; the first failure is the one reported.
StatusOr<UniqueFd> DialEach(const CancelFd& cancel, const std::vector<DialTarget>& targets,
                            Deadline until, bool no_delay = true) {
  std::optional<Error> first;
  for (const auto& t : targets) {
    auto fd = ConnectOne(cancel, t, until, no_delay);
    if (fd) return fd;
    if (fd.error().Is(ErrIOTimeout()) || cancel.ctx().Done()) return fd;
    if (!first) first = fd.error();
  }
  if (!first) return Fail(Error::New("dial tcp: no address"));
  return Fail(*first);
}

}  // namespace

StatusOr<UniqueFd> DialTCP(const CancelFd& cancel, std::string_view address, Deadline until,
                           bool no_delay) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap("dial tcp", hp.error()));
  auto& [host, port_text] = *hp;
  long long port = -1;
  bool digits = !port_text.empty() && port_text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || !ParseInt64(port_text, port) || port > 65535)
    return Fail(Errorf("dial tcp: address {}: invalid port", port_text));

  std::vector<IPAddr> ips;
  IPAddr lit;
  if (host.empty()) {
    IPAddr::Parse("127.0.0.1", lit);  // an empty host means the local system
    ips.push_back(lit);
  } else if (IPAddr::Parse(host, lit)) {
    ips.push_back(lit);
  } else {
    auto r = Resolver::System();
    if (!r) return Fail(Error::Wrap("dial tcp", r.error()));
    auto found = (*r)->LookupIP(cancel, host, until);
    if (!found) return Fail(Error::Wrap("dial tcp", found.error()));
    if (found->empty()) return Fail(Errorf("dial tcp: lookup {}: no such host", host));
    ips = std::move(*found);
  }

  std::vector<DialTarget> targets;
  for (const auto& ip : ips) {
    DialTarget t;
    t.addr.length = ip.ToSockaddr(static_cast<int>(port), t.addr.storage);
    t.ip = ip;
    t.port = static_cast<int>(port);
    targets.push_back(std::move(t));
  }
  return DialEach(cancel, targets, until, no_delay);
}

StatusOr<UniqueFd> DialTCP(const CancelFd& cancel, const std::string& host, uint16_t port,
                           Deadline until) {
  auto addrs = Resolve(cancel, host, port, until);
  if (!addrs) {
    if (addrs.error().Is(ErrIOTimeout())) {
      return Fail(Wrapf(addrs.error(), "dial tcp {}: i/o timeout", host));
    }
    return Fail(Wrapf(addrs.error(), "dial tcp: {}", addrs.error().Message()));
  }
  std::vector<DialTarget> targets;
  for (const auto& a : *addrs) targets.push_back(DialTarget{a, std::nullopt, 0});
  return DialEach(cancel, targets, until);
}

Status WriteAll(const CancelFd& cancel, int fd, std::string_view data, Deadline until) {
  size_t off = 0;
  while (off < data.size()) {
    if (until && *until <= Clock::now()) return Fail(LimitError(cancel, WaitResult::kTimedOut, "write"));
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto w = WaitFd(cancel, fd, POLLOUT, until);
      if (w != WaitResult::kReady) return Fail(LimitError(cancel, w, "write"));
      continue;
    }
    return Fail(Error::Wrap("write", Error::New(ErrnoText(errno))));
  }
  return Ok();
}

StatusOr<std::string> ReadSome(const CancelFd& cancel, int fd, size_t max, Deadline until) {
  std::string buf(max, '\0');
  for (;;) {
    if (until && *until <= Clock::now()) return Fail(LimitError(cancel, WaitResult::kTimedOut, "read"));
    ssize_t n = ::recv(fd, buf.data(), max, 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = WaitFd(cancel, fd, POLLIN, until);
      if (w != WaitResult::kReady) return Fail(LimitError(cancel, w, "read"));
      continue;
    }
    return Fail(Errorf("read: {}", ErrnoText(errno)));
  }
}

}  // namespace bc::net
