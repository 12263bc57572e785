// The control server's reader of the metric stream that sensor agents write
// on NATS JetStream.
//
// The consumer holds one subscription bound to the durable push consumer
// "brindlecot-control" (explicit acknowledgement) of the stream
// "BRINDLECOT_METRICS" on "brindlecot.metrics.>". The durable consumer is
// created on the server when missing and is never deleted by this program:
// after a restart (or a lost connection) reading resumes after the last
// acknowledged message, so nothing the stream retains is stored twice. While
// one control server holds the consumer, another one is refused ("consumer
// is already bound to a subscription") and tries again every retry wait.
//
// For each message, in delivery order: the payload is decoded as a
// MetricPoint and its samples are stored; then the "metric" message goes to
// the browsers of the sensor's tenant (when a hub is present) and the
// message is acknowledged; the sensor's status is updated in the background
// while the next messages are stored (StorePointSamples, ApplyPointStatuses).
// Messages already waiting in the client are taken together, so that one
// batch of database work stores them all; the next batches are taken and
// their samples stored while the batches before them are (up to max_storing
// batches at once, on connections of their own), and batches finish
// (acknowledgements, announcements, status hand-off) in delivery order.
// A payload that can never be stored (not JSON, not a point, a sensor id
// that is not a UUID) is logged ("[nats-consumer] unmarshal error: %v") and
// terminated, so it is not delivered again. A point whose main value could
// not be stored is logged ("[nats-consumer] persist sensor=%s: %v") and
// negatively acknowledged: the server delivers it again after a short
// delay, without limit while the stream holds it.
//
// A store may stall (a lock, a slow disk, a checkpoint) for longer than the
// consumer's acknowledgement wait, after which the server would deliver the
// messages again, and they would be stored twice. So the task never blocks
// on a store: it keeps taking what the server delivers, and every third of
// the acknowledgement wait tells the server that it is still working on
// each message it holds (an in-progress acknowledgement). Messages come
// again only when the consumer is gone.
//
// Lifecycle: Start runs the task on a child of the given context; Stop (or
// the destructor) ends it and waits: messages taken but not handled are
// handed back, the acknowledgements sent are flushed, the subscription is
// removed (the durable consumer stays) and the connection closed; status
// updates still running get up to 10 seconds to finish. Handing back and
// flushing wait for the server at most stop_wait, and not at all while the
// connection is down: a message whose acknowledgement did not reach the
// server comes again (and is stored again) after the server's wait.
//
// Thread-safety: Start and Stop from one owner thread; the task is the only
// user of the connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace bc::db {
class DB;
}  // namespace bc::db

namespace bc::ingest {

class WSHub;

inline constexpr const char* kMetricStreamName = "BRINDLECOT_METRICS";
inline constexpr const char* kMetricSubjects = "brindlecot.metrics.>";
inline constexpr const char* kControlConsumerName = "brindlecot-control";

struct NATSConsumerOptions {
  // Wait after a failed connect or subscribe.
  std::chrono::milliseconds retry_wait{5000};
  // Delay of a redelivery after a failed store.
  std::chrono::milliseconds redelivery_delay{2000};
  // Most messages handled in one batch: half of what the server delivers
  // unacknowledged by default (1000), so that deliveries go on while a
  // batch is stored.
  int max_batch = 500;
  // Most batches whose samples are stored at the same time (each on a
  // connection of its own); batches still finish in delivery order.
  int max_storing = 3;
  // Longest wait at stop for the server to take back the messages taken
  // and the acknowledgements sent.
  std::chrono::milliseconds stop_wait{2000};
  // The acknowledgement wait of the durable consumer when this program
  // creates it; zero keeps the server's default (30 s). One that exists
  // keeps its own, which the task reads.
  std::chrono::milliseconds ack_wait{0};
};

class NATSConsumer {
 public:
  // `nats_url`: one URL or a comma list. `hub` may be null: nothing is then
  // announced.
  NATSConsumer(std::string nats_url, db::DB* db, WSHub* hub, NATSConsumerOptions opts = {});
  ~NATSConsumer();  // Stop
  NATSConsumer(const NATSConsumer&) = delete;
  NATSConsumer& operator=(const NATSConsumer&) = delete;

  // Starts the task on a cancellable child of `ctx`; returns at once. A
  // second call does nothing.
  void Start(const Context& ctx);

  // Ends the task and waits for it. Before Start: nothing.
  void Stop();

  bool started() const { return task_.joinable(); }

 private:
  class StatusStage;
  struct Connection;
  void Run(const Context& ctx);
  // One connection's life: set up, consume until the context ends or the
  // subscription fails, then stop reading. An error: retry after the wait.
  Status Connect(const Context& ctx, StatusStage& statuses);
  // Connects, makes sure of the stream and the durable consumer and binds
  // the subscription. On error `c` holds what was made, released by its
  // owner.
  Status Open(Connection& c) const;
  // Takes, stores and finishes batches until the context ends (Ok) or the
  // subscription can deliver no more (its error). Either way every batch
  // taken has been finished: acknowledged, negatively acknowledged or
  // terminated, and its status handed to `statuses`.
  Status Consume(const Context& ctx, Connection& c, StatusStage& statuses);
  // After Consume ended with the context: hands back what was delivered but
  // not taken and flushes the acknowledgements, within stop_wait together,
  // and not at all while the connection is down.
  void StopReading(Connection& c) const;

  const std::string nats_url_;
  db::DB* const db_;
  WSHub* const hub_;
  const NATSConsumerOptions opts_;
  std::function<void()> cancel_;
  std::thread task_;
};

}  // namespace bc::ingest
