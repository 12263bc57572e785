#include "gossip/gossip.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <mutex>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/guard.h"
#include "base/log.h"
#include "base/uuid.h"
#include "gossip/addr.h"

namespace bc::gossip {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Tickers never run faster than this, whatever the configuration says.
constexpr std::chrono::nanoseconds kMinPeriod = std::chrono::milliseconds(1);

Time Minus(Time t, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  t.unix_sec -= ns / 1'000'000'000;
  t.nsec -= static_cast<int32_t>(ns % 1'000'000'000);
  if (t.nsec < 0) {
    t.nsec += 1'000'000'000;
    t.unix_sec -= 1;
  }
  return t;
}

// Strictly later than the cut-off.
bool LiveAt(const Node& n, const Time& cutoff) { return cutoff < n.last_seen; }

uint64_t SeedFromRandom() {
  uint64_t seed = 0;
  RandomBytes(&seed, sizeof seed);
  return seed;
}

// Sends from an IPv6 socket reach IPv4 hosts through mapped addresses.
udp::endpoint ForSocket(const asio::ip::address& a, uint16_t port, bool socket_v6) {
  if (socket_v6 && a.is_v4())
    return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()), port);
  return udp::endpoint(a, port);
}

// The first IPv4 result if any, else the first result.
template <typename Results>
std::optional<asio::ip::address> PickAddress(const Results& results) {
  std::optional<asio::ip::address> first;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if (a.is_v4()) return a;
    if (!first) first = a;
  }
  return first;
}

// Resolves the listen address. No host: every interface, both IP versions
// when the machine has IPv6.
StatusOr<udp::endpoint> ResolveListen(asio::io_context& io, const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  if (hp->host.empty()) {
    udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(udp::v6(), ec);
    if (!ec) return udp::endpoint(udp::v6(), hp->port);
    return udp::endpoint(udp::v4(), hp->port);
  }
  if (auto a = NumericHost(hp->host)) return udp::endpoint(*a, hp->port);
  udp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(hp->host, std::to_string(hp->port), ec);
  if (ec) return Fail(Errorf("lookup {}: {}", hp->host, ec.message()));
  auto a = PickAddress(results);
  if (!a) return Fail(Errorf("lookup {}: no such host", hp->host));
  return udp::endpoint(*a, hp->port);
}

}  // namespace

Time LocalNow() {
  Time t = Time::Now();
  std::time_t secs = static_cast<std::time_t>(t.unix_sec);
  std::tm tm{};
  if (localtime_r(&secs, &tm) != nullptr) t.offset_sec = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

namespace {

Config WithDefaults(Config cfg) {
  if (cfg.node_id.empty()) cfg.node_id = NewUUID();
  if (cfg.addr.empty()) cfg.addr = kDefaultAddr;
  if (cfg.gossip_interval <= std::chrono::nanoseconds::zero())
    cfg.gossip_interval = kDefaultGossipInterval;
  if (cfg.dead_timeout <= std::chrono::nanoseconds::zero()) cfg.dead_timeout = kDefaultDeadTimeout;
  if (cfg.max_members == 0) cfg.max_members = kDefaultMaxMembers;
  if (!cfg.clock) cfg.clock = LocalNow;
  return cfg;
}

}  // namespace

Gossip::Gossip(Config cfg)
    : cfg_(WithDefaults(std::move(cfg))), seeds_(cfg_.seeds), rng_(SeedFromRandom()) {
  local_.id = cfg_.node_id;
  local_.addr = cfg_.addr;
  local_.role = cfg_.role;
  local_.tenant_id = cfg_.tenant_id;
  local_.version = 1;
  local_.last_seen = Now();
}

std::unique_ptr<Gossip> New(Config cfg) { return std::make_unique<Gossip>(std::move(cfg)); }

std::vector<Node> Gossip::Peers() const {
  Time cutoff = Minus(Now(), cfg_.dead_timeout);
  std::shared_lock lk(mu_);
  std::vector<Node> out;
  out.reserve(peers_.size());
  for (const auto& [id, n] : peers_) {
    if (LiveAt(n, cutoff)) out.push_back(n);
  }
  return out;
}

void Gossip::UpdateState(int64_t sensor_count, int64_t device_count, int64_t alert_count) {
  Time now = Now();
  std::unique_lock lk(mu_);
  local_.sensor_count = sensor_count;
  local_.device_count = device_count;
  local_.alert_count = alert_count;
  local_.version += 1;
  local_.last_seen = now;
}

Node Gossip::Local() const {
  std::shared_lock lk(mu_);
  return local_;
}

Counters Gossip::GetCounters() const {
  return Counters{merged_.load(), malformed_.load(), oversized_.load(), table_full_.load()};
}

void Gossip::PrepareBroadcast(std::string& datagram, std::vector<std::string>& targets) {
  Time now = Now();
  Time cutoff = Minus(now, cfg_.dead_timeout);
  GossipMessage m;
  targets.clear();
  {
    std::unique_lock lk(mu_);
    local_.last_seen = now;
    m.from = local_;
    std::unordered_set<std::string> seen;
    for (const auto& [id, n] : peers_) {
      if (seen.insert(n.addr).second) targets.push_back(n.addr);
      if (LiveAt(n, cutoff)) m.peers.push_back(n);
    }
    for (const auto& s : seeds_) {
      if (seen.insert(s).second) targets.push_back(s);
    }
  }
  std::shuffle(m.peers.begin(), m.peers.end(), rng_);
  if (m.peers.size() > kMaxListedPeers) m.peers.resize(kMaxListedPeers);
  datagram = EncodeMessage(m);
  std::shuffle(targets.begin(), targets.end(), rng_);
  if (targets.size() > kMaxTargets) targets.resize(kMaxTargets);
  // The node's own address is skipped, not replaced: such a cycle sends less.
  std::erase(targets, cfg_.addr);
}

void Gossip::HandleDatagram(std::string_view data) {
  if (data.size() > kMaxDatagram) {
    // Each drop is logged before it is counted: whoever sees the count
    // (the tests) sees the line too.
    Logf("gossip: malformed message: datagram larger than {} bytes", kMaxDatagram);
    oversized_.fetch_add(1);
    return;
  }
  auto m = DecodeMessage(data);
  if (!m) {
    Logf("gossip: malformed message: {}", m.error());
    malformed_.fetch_add(1);
    return;
  }
  if (Merge(*m)) merged_.fetch_add(1);
}

bool Gossip::Merge(const GossipMessage& m) {
  const Time now = Now();
  std::unique_lock lk(mu_);

  // Count the members this message would add before changing anything, so a
  // message that would outgrow the table is dropped whole.
  std::unordered_set<std::string_view> fresh;
  auto adds = [&](const Node& n) {
    return n.id != local_.id && !peers_.contains(n.id) && fresh.insert(n.id).second;
  };
  adds(m.from);
  for (const auto& p : m.peers) adds(p);
  if (peers_.size() + fresh.size() > cfg_.max_members) {
    size_t size = peers_.size();
    lk.unlock();
    Logf("gossip: member table full ({} members, cap {}), dropping message from {} ({})", size,
         cfg_.max_members, m.from.id, m.from.addr);
    table_full_.fetch_add(1);
    return false;
  }

  // The sender: its own word refreshes it, unless we hold a newer version.
  if (m.from.id != local_.id) {
    auto it = peers_.find(m.from.id);
    if (it == peers_.end() || m.from.version >= it->second.version) {
      Node rec = m.from;
      rec.last_seen = now;
      peers_.insert_or_assign(rec.id, std::move(rec));
    }
  }

  // Second-hand reports only introduce unknown members or newer versions;
  // they never refresh a known member's liveness.
  for (const auto& p : m.peers) {
    if (p.id == local_.id) continue;
    auto it = peers_.find(p.id);
    if (it != peers_.end()) {
      if (it->second.version >= p.version) continue;
      Node rec = p;
      rec.last_seen = it->second.last_seen;
      it->second = std::move(rec);
      continue;
    }
    Node rec = p;
    // A time in the future would keep the member alive for ever.
    if (now < rec.last_seen) rec.last_seen = now;
    peers_.emplace(rec.id, std::move(rec));
  }
  return true;
}

void Gossip::EvictDead() {
  const Time cutoff = Minus(Now(), cfg_.dead_timeout);
  std::vector<Node> dead;
  {
    std::unique_lock lk(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (!LiveAt(it->second, cutoff)) {
        dead.push_back(std::move(it->second));
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& n : dead) Logf("gossip: evicting dead peer {} ({})", n.id, n.addr);
}

// The event loop of one running node and its three tasks. Everything here
// runs on the thread that called Start.
struct Gossip::Run {
  explicit Run(Gossip& node) : g(node) {}

  Gossip& g;
  asio::io_context io{1};
  udp::socket sock{io};
  bool socket_v6 = false;
  asio::steady_timer broadcast_timer{io};
  asio::steady_timer expiry_timer{io};
  udp::resolver resolver{io};
  bool stopping = false;

  // Closes the socket and wakes every task so that each ends.
  void Stop() {
    stopping = true;
    boost::system::error_code ec;
    sock.close(ec);
    broadcast_timer.cancel();
    expiry_timer.cancel();
    resolver.cancel();
  }

  asio::awaitable<void> ReceiveLoop() {
    // One buffer for the node's life, one byte larger than the largest
    // datagram we accept so that a larger one shows.
    std::vector<char> buf(kMaxDatagram + 1);
    udp::endpoint source;  // not used: the sender names itself
    while (!stopping) {
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), source, kTuple);
      if (ec) {
        if (!stopping) Logf("gossip: read error: {}", ec.message());
        co_return;
      }
      // A datagram whose handling fails is dropped; the loop goes on.
      RunGuarded("gossip: datagram", [&] { g.HandleDatagram(std::string_view(buf.data(), n)); });
    }
  }

  // Waits for the next tick of a fixed-rate ticker; false once stopping.
  asio::awaitable<bool> Tick(asio::steady_timer& timer, asio::steady_timer::time_point& next,
                             std::chrono::nanoseconds period) {
    next += std::chrono::duration_cast<asio::steady_timer::duration>(std::max(period, kMinPeriod));
    auto now = asio::steady_timer::clock_type::now();
    if (next < now) next = now;  // ticks missed while busy are skipped
    timer.expires_at(next);
    co_await timer.async_wait(kTuple);
    co_return !stopping;
  }

  asio::awaitable<void> BroadcastLoop() {
    auto next = asio::steady_timer::clock_type::now();
    std::string datagram;
    std::vector<std::string> targets;
    while (co_await Tick(broadcast_timer, next, g.cfg_.gossip_interval)) {
      g.PrepareBroadcast(datagram, targets);
      for (const auto& t : targets) {
        if (stopping) co_return;
        co_await SendTo(t, datagram);
      }
    }
  }

  asio::awaitable<void> ExpiryLoop() {
    auto next = asio::steady_timer::clock_type::now();
    while (co_await Tick(expiry_timer, next, g.cfg_.dead_timeout / 2)) g.EvictDead();
  }

  // Resolves the target anew (no cache) and sends the datagram once.
  asio::awaitable<void> SendTo(const std::string& target, const std::string& datagram) {
    auto hp = SplitHostPort(target);
    if (!hp) {
      Logf("gossip: resolve {}: {}", target, hp.error());
      co_return;
    }
    std::optional<asio::ip::address> addr;
    if (hp->host.empty()) {
      addr = asio::ip::address_v4::loopback();  // no host: this machine
    } else {
      addr = NumericHost(hp->host);
    }
    if (!addr) {
      auto [ec, results] =
          co_await resolver.async_resolve(hp->host, std::to_string(hp->port), kTuple);
      if (stopping) co_return;
      if (ec) {
        Logf("gossip: resolve {}: lookup {}: {}", target, hp->host, ec.message());
        co_return;
      }
      addr = PickAddress(results);
      if (!addr) {
        Logf("gossip: resolve {}: lookup {}: no such host", target, hp->host);
        co_return;
      }
    }
    boost::system::error_code ec;
    sock.send_to(asio::buffer(datagram), ForSocket(*addr, hp->port, socket_v6), 0, ec);
    if (ec) Logf("gossip: send to {}: {}", target, ec.message());
  }
};

Status Gossip::Start(const Context& ctx) {
  if (started_.exchange(true)) return Fail(Error::New("gossip: node already started"));
  auto run = std::make_unique<Run>(*this);

  auto ep = ResolveListen(run->io, cfg_.addr);
  if (!ep) return Fail(ep.error());
  boost::system::error_code ec;
  run->sock.open(ep->protocol(), ec);
  if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    boost::system::error_code ignored;
    run->sock.set_option(asio::ip::v6_only(false), ignored);
  }
  if (!ec) run->sock.bind(*ep, ec);
  if (ec) return Fail(Errorf("listen udp {}: {}", cfg_.addr, ec.message()));
  run->socket_v6 = ep->address().is_v6();

  Logf("gossip: listening on {} (node={} role={})", cfg_.addr, cfg_.node_id, cfg_.role);

  auto on_error = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      Logf("gossip: task failed: {}", x.what());
    } catch (...) {
      Logf("gossip: task failed");
    }
  };
  asio::co_spawn(run->io, run->ReceiveLoop(), on_error);
  asio::co_spawn(run->io, run->BroadcastLoop(), on_error);
  asio::co_spawn(run->io, run->ExpiryLoop(), on_error);

  {
    // The closer: the cancelling thread only posts; the loop does the work.
    Run* r = run.get();
    CancelHook hook = ctx.OnCancel([r] { asio::post(r->io, [r] { r->Stop(); }); });
    RunLoopGuarded("gossip: loop", r->io);
  }
  return Ok();
}

}  // namespace bc::gossip
