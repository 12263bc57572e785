// The live-update hub: every open websocket of the dashboard, tagged with the
// tenant of the browser that opened it, and the JSON messages pushed to them.
//
// Each client has an outgoing queue of kWSQueueSize encoded messages and one
// writer that sends them in order. Broadcast encodes a message once and
// offers the same bytes to the queue of every client of the message's
// tenant without waiting: a client whose queue is full misses the message
// (nothing is logged), so a slow browser never holds up a sender or the
// other browsers.
//
// The hub owns the network side of its clients: Accept takes over a TCP
// connection whose upgrade request the HTTP server has read, completes the
// websocket handshake on the hub's own event loop (the HTTP server's time
// limits no longer apply), registers the client, discards whatever the
// browser sends and writes the client's queue. Register and Unregister are
// usable on their own, without a network connection (the writer is then
// whoever calls WSClient::Next).
//
// Locking: Register and Unregister take the write lock, Broadcast the read
// lock; a queue is closed only under the write lock and offered to only
// under the read lock, so a message is never offered to a closed queue.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace bc::ingest {

// Room of a client's queue, in messages.
inline constexpr size_t kWSQueueSize = 256;

// "metric": one measurement was stored.
struct WSMetricMessage {
  std::string sensor_id;
  double value = 0;
  std::string status;  // empty when the ingest row carried none
  Time timestamp;
};

// "alert": an alert was opened (sent by the alert engine).
struct WSAlertMessage {
  std::string id;
  std::string sensor_id;
  std::string device_id;
  std::string severity;
  std::optional<std::string> message;  // null when the alert has none
  bool suppressed = false;
};

// The JSON text frames, members in alphabetical order of their names. A
// number that is not finite cannot be encoded ("json: unsupported value:
// NaN").
StatusOr<std::string> EncodeWSMessage(const WSMetricMessage& m);
StatusOr<std::string> EncodeWSMessage(const WSAlertMessage& m);

// The origin hosts admitted besides the request's own host: the six
// built-in ones, then the valid entries of BRINDLECOT_WS_ALLOWED_ORIGINS
// (comma list of host or host:port; trimmed and lower-cased; an entry with
// "*", a blank, "/", a tab, CR or LF is skipped and logged). Built afresh on
// every call.
std::vector<std::string> WSAllowedOriginHosts();

// The origin check of the upgrade: no (or an empty) Origin is allowed; an
// origin that does not parse as a URL is refused; otherwise its host (with
// port), lower-cased, must equal the request's Host or one of
// WSAllowedOriginHosts().
bool WSOriginAllowed(std::string_view origin, std::string_view request_host);

// One browser as the hub sees it: its tenant and its outgoing queue.
class WSClient {
 public:
  // `wake` is called (never under the queue's lock) when the writer is idle
  // and has something to do: a message arrived or the queue was closed.
  WSClient(std::string tenant_id, std::function<void()> wake);
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  const std::string& tenant_id() const { return tenant_id_; }

  // Queues one encoded message without waiting; false (and the message is
  // dropped for this client) when the queue is full or closed.
  bool Offer(std::shared_ptr<const std::string> msg);

  // The writer's side: the oldest queued message. With nothing queued gives
  // null, marks the writer idle (the next Offer or Close wakes it) and tells
  // through `closed` whether the queue has been closed, which ends the
  // writer.
  std::shared_ptr<const std::string> Next(bool* closed);

  // Closes the queue: no further offers; what is queued is still handed out.
  // Idempotent. The hub calls it under its write lock.
  void Close();

  size_t Queued() const;
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::string tenant_id_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
  bool writer_idle_ = true;
  std::atomic<uint64_t> dropped_{0};
};

struct WSHubOptions {
  int io_threads = 2;  // threads of the hub's event loop
};

class WSHub {
 public:
  explicit WSHub(WSHubOptions opts = {});
  // Stops the event loop; open connections are dropped without a closing
  // handshake.
  ~WSHub();
  WSHub(const WSHub&) = delete;
  WSHub& operator=(const WSHub&) = delete;

  // Adds a client of the tenant with an empty queue.
  std::shared_ptr<WSClient> Register(std::string tenant_id, std::function<void()> wake = {});
  // Removes the client and closes its queue; a second call does nothing.
  void Unregister(const std::shared_ptr<WSClient>& client);

  // Encodes the message once and offers it to every client of the tenant.
  // A message that cannot be encoded is logged ("[ws-hub] marshal error:
  // %v") and sent to nobody.
  void Broadcast(const std::string& tenant_id, const WSMetricMessage& m);
  void Broadcast(const std::string& tenant_id, const WSAlertMessage& m);
  // The same with a message encoded by the caller.
  void BroadcastEncoded(const std::string& tenant_id, std::shared_ptr<const std::string> msg);

  // Takes over an accepted connection together with its upgrade request
  // (origin already checked): completes the websocket handshake, registers
  // the client for `tenant_id` and serves it until either side ends. A
  // failed handshake is logged ("[ws] upgrade error: %v") and answered by
  // the websocket layer.
  void Accept(boost::asio::ip::tcp::socket socket,
              boost::beast::http::request<boost::beast::http::string_body> upgrade,
              std::string tenant_id);

  size_t ClientCount() const;

 private:
  class Session;

  mutable std::shared_mutex mu_;
  std::unordered_set<std::shared_ptr<WSClient>> clients_;

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace bc::ingest
