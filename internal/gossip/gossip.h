// Cluster membership over UDP gossip.
//
// Every control server and every sensor agent that has a gossip address runs
// one node. A node announces itself every GossipInterval to at most three
// randomly chosen targets (known members and seeds), passes on a random
// sample of at most ten members it believes alive, and keeps a table of
// members with their version and the time each was last heard from. Members
// silent for the dead time-out are dropped. There is no join handshake, no
// acknowledgement and no leave message: the table is soft state rebuilt from
// the datagrams that keep arriving.
//
// Datagram: one JSON object {"from": <sender's Node>, "peers": [<Node>...]}
// ("peers" is null when the sender knows no live member). Times are RFC 3339
// with the writer's zone offset; "version" is an unsigned 64-bit number.
//
// Use:
//
//   auto node = gossip::New({.node_id = id, .addr = addr, .role = "control",
//                            .seeds = seeds});
//   std::thread t([&] {
//     if (auto st = node->Start(ctx); !st)
//       bc::Logf("control: gossip stopped: {}", st.error());
//   });
//   gossip::RefreshTask refresh(ctx, *node);   // control server only (refresh.h)
//   ...
//   cancel();   // Start returns once its loops have ended
//   t.join();
//
// Faults a node survives (never fatal, each counted in GetCounters()):
//   - malformed datagrams (bad JSON, wrong types, unreadable times, a record
//     without an id) are dropped with "gossip: malformed message: %v";
//   - datagrams larger than the receive buffer are dropped the same way;
//   - a datagram that would grow the member table past Config::max_members
//     is dropped whole with one "gossip: member table full ..." line;
//   - a listed member whose last-seen time lies in the future is taken as
//     heard now (it could otherwise never expire).
//
// Thread-safety: Peers, Local, UpdateState and GetCounters may be called from
// any thread at any time, before, during and after Start. Start is called at
// most once per node and runs all of the node's network work on the calling
// thread (one Asio event loop). Only targets given as host names (not IP
// addresses) are looked up on Asio's resolver thread; a look-up in flight
// when the context ends delays Start's return until the look-up finishes.
//
// Seeds from a comma list: bc::SplitCommaList (base/strings.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "gossip/message.h"

namespace bc::gossip {

// Defaults applied by New.
inline constexpr char kDefaultAddr[] = ":7946";
inline constexpr std::chrono::nanoseconds kDefaultGossipInterval = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDefaultDeadTimeout = std::chrono::seconds(30);
inline constexpr size_t kDefaultMaxMembers = 10000;

// Most members listed in one datagram, and most targets per announce cycle.
inline constexpr size_t kMaxListedPeers = 10;
inline constexpr size_t kMaxTargets = 3;

// The current instant, with the zone offset in which it is to be written.
using Clock = std::function<Time()>;

// The system clock in the local zone (offset of the local time zone).
Time LocalNow();

struct Config {
  std::string node_id;  // empty: a random version-4 UUID
  std::string addr;     // "host:port" to listen on and advertise; empty: ":7946"
  std::string role;     // "control" or "sensor"
  std::string tenant_id;
  std::vector<std::string> seeds;  // contacted in every cycle besides the members
  std::chrono::nanoseconds gossip_interval{0};  // <= 0: 5 s
  std::chrono::nanoseconds dead_timeout{0};     // <= 0: 30 s
  // Largest number of members the table holds; 0: kDefaultMaxMembers.
  size_t max_members = 0;
  // Source of "now" for every last-seen time and liveness test; empty:
  // LocalNow. Tests inject a fake clock here.
  Clock clock;
};

// What the receive task has done with the datagrams that reached it.
struct Counters {
  uint64_t merged = 0;     // decoded and merged
  uint64_t malformed = 0;  // could not be decoded
  uint64_t oversized = 0;  // larger than kMaxDatagram
  uint64_t table_full = 0; // dropped because the table would outgrow its cap
};

class Gossip {
 public:
  explicit Gossip(Config cfg);  // prefer New
  Gossip(const Gossip&) = delete;
  Gossip& operator=(const Gossip&) = delete;

  // Opens the UDP socket on Config::addr and runs the receive, send and
  // expiry tasks until `ctx` ends; then closes the socket and returns
  // success once the tasks have ended. A listen address that cannot be
  // resolved or bound is returned as an error at once, with nothing started;
  // so is a second call. Blocks for the life of the node: run it in a thread
  // of its own. Returns promptly once `ctx` is cancelled (or already was).
  Status Start(const Context& ctx);

  // Copies of the members heard from within the dead time-out (never the
  // node itself), in no particular order.
  std::vector<Node> Peers() const;

  // Sets the three counts of the node's own record, adds 1 to its version
  // and stamps it with the current time.
  void UpdateState(int64_t sensor_count, int64_t device_count, int64_t alert_count);

  // A copy of the node's own record.
  Node Local() const;

  // The configuration after defaults.
  const Config& config() const { return cfg_; }

  Counters GetCounters() const;

  // The receive task's handling of one datagram (`data` holds what was
  // read): decoded and merged, or dropped and counted. The expiry task's
  // sweep of members silent for the dead time-out. Both run on the node's
  // event loop once started; the fuzz target drives them without a socket.
  void HandleDatagram(std::string_view data);
  void EvictDead();

 private:
  struct Run;
  friend struct Run;

  Time Now() const { return cfg_.clock(); }
  // One announce cycle up to the sending: stamps the local record and gives
  // the encoded datagram and the (at most three) addresses to send it to.
  void PrepareBroadcast(std::string& datagram, std::vector<std::string>& targets);
  // Merges a message into the table; false when it was dropped because the
  // table would outgrow its cap.
  bool Merge(const GossipMessage& m);

  const Config cfg_;
  mutable std::shared_mutex mu_;
  Node local_;                                   // guarded by mu_
  std::unordered_map<std::string, Node> peers_;  // guarded by mu_; never the local id
  const std::vector<std::string> seeds_;
  std::mt19937_64 rng_;  // used by the event loop only

  std::atomic<bool> started_{false};
  std::atomic<uint64_t> merged_{0}, malformed_{0}, oversized_{0}, table_full_{0};
};

// Applies the defaults of Config and builds the node's own record (version
// 1, no counts, last seen now). Opens nothing and does not fail.
std::unique_ptr<Gossip> New(Config cfg);

}  // namespace bc::gossip
