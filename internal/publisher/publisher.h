// Publisher: the sensor agent's NATS transport for metric points.
//
// Each point is published as its own JetStream message on
// "<SubjectPrefix>.<sensor id>" ("unknown" for an empty id) with the point's
// JSON as payload. PublishBatch does not wait for the stream's
// acknowledgement: while connected it queues the points, a sender thread
// of the publisher hands them to the NATS client in batches (gathered for
// kBatchLinger after the first), the client takes the acknowledgements in
// the background, and a message that the stream
// refuses or does not acknowledge within kAckWait goes to the disk buffer
// then, as do those still unacknowledged when the connection is lost or
// closed (Close first waits up to kAckWait for them).
// Every message carries a message id made of the sensor id and the point's
// timestamp in nanoseconds (header "Nats-Msg-Id"), so that a point sent twice
// (an acknowledgement lost, then the buffered copy replayed) is dropped when
// the replay comes within the stream's duplicate window.
//
// While not connected, or when a publish fails, the point goes to the disk
// buffer (DiskBuffer). A connection task owned by the publisher dials NATS,
// declares the metric stream when it is missing, watches the connection
// every ReconnectWait and replays the buffer after every connect. Points
// buffered while the connection stayed up (a publish refused or not
// acknowledged during a short outage that the client bridged by itself)
// wait for the next connect.
//
// Lifecycle: New opens the buffer and starts the task (not yet connected);
// Close ends the task, closes the connection and then the buffer file.
// Entries left in the buffer are replayed after the next start's first
// connect.
//
// Thread-safety: PublishBatch may be called from many threads at once. One
// lock guards the connection and the ready flag; it is never held across a
// publish or a buffer operation. A call that found the publisher not ready
// is counted until its points are in the buffer, and the connection task
// replays only once no such call is left, so that no point buffered for
// want of a connection waits past the connect that follows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/metric_point.h"
#include "publisher/disk_buffer.h"

typedef struct __jsCtx jsCtx;
typedef struct jsPubAckErr jsPubAckErr;
typedef struct __natsMsg natsMsg;

namespace bc::publisher {

struct Config {
  std::vector<std::string> nats_urls;         // default {"nats://localhost:4222"}
  std::string stream_name;                    // default "BRINDLECOT_METRICS"
  std::string subject_prefix;                 // default "brindlecot.metrics"
  std::string buffer_path;                    // default DefaultBufferPath()
  int64_t max_buffer_bytes = 0;               // default 100 MiB
  int flush_batch_size = 0;                   // default 100
  std::chrono::nanoseconds reconnect_wait{0};  // default 5 s
  // Runs once in New when another process holds the buffer file and New
  // starts to wait for it.
  std::function<void()> on_buffer_held;
};

inline constexpr const char* kDefaultNATSURL = "nats://localhost:4222";
inline constexpr const char* kDefaultStreamName = "BRINDLECOT_METRICS";
inline constexpr const char* kDefaultSubjectPrefix = "brindlecot.metrics";
inline constexpr int64_t kDefaultMaxBufferBytes = 104'857'600;
inline constexpr int kDefaultFlushBatchSize = 100;
inline constexpr std::chrono::seconds kDefaultReconnectWait{5};

// The limits with which the publisher creates a missing metric stream.
inline constexpr std::chrono::hours kStreamMaxAge{7 * 24};
inline constexpr int64_t kStreamMaxBytes = 5'368'709'120;
inline constexpr int64_t kStreamMaxMsgs = 10'000'000;
inline constexpr std::chrono::minutes kStreamDuplicateWindow{2};

// How long a published message waits for its acknowledgement before it is
// buffered, and how many may wait at once (a publish beyond that waits).
inline constexpr std::chrono::milliseconds kAckWait{5000};
inline constexpr std::chrono::milliseconds kBatchLinger{50};
// Points queued for the sender at most; beyond, a point goes to the buffer.
inline constexpr size_t kMaxQueued = 20000;
inline constexpr int64_t kMaxPendingAcks = 65536;

// Fills every empty, zero or negative field with its default.
Config ApplyDefaults(Config cfg);

// The system's temporary directory joined with "brindlecot-publisher.db".
std::string DefaultBufferPath();

// "<prefix>.<sensor id>", "unknown" standing in for an empty id.
std::string MetricSubject(std::string_view prefix, std::string_view sensor_id);

// The message id of a point: "<sensor id or unknown>:<timestamp in ns since
// 1970>". The same point gives the same id when published directly and when
// replayed from the buffer.
std::string MessageID(const models::MetricPoint& p);

// True for the errors with which the server refuses to add a stream that
// exists already.
bool IsStreamExistsErr(std::string_view text);

class Publisher {
 public:
  // Applies the defaults, opens the disk buffer (waiting while another
  // process holds it, until `ctx` ends; see on_buffer_held), starts the connection task on a
  // child of `ctx` and returns before any connection exists. Error:
  // "publisher: open buffer: <cause>"; then no task is started.
  static StatusOr<std::unique_ptr<Publisher>> New(const Context& ctx, Config cfg);

  ~Publisher();  // Close, when not closed yet
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Queues (while connected) or buffers each point, in order. An error
  // means a point could be neither encoded nor buffered: "publisher:
  // marshal batch: <cause>" (a value that is not finite, while connected;
  // nothing is buffered) or the buffer's error; later points of the list
  // are then not handled. Queued points go out with the sender's next
  // batch; one that then fails or is not acknowledged is buffered (a
  // failing buffer write is logged). `ctx` is not used: a cancellation does
  // not stop a publish, so the last results of a shutdown are still
  // delivered or buffered.
  Status PublishBatch(const Context& ctx, const std::vector<models::MetricPoint>& points);
  Status Publish(const Context& ctx, const std::vector<models::MetricPoint>& points) {
    return PublishBatch(ctx, points);
  }
  Status Publish(const Context& ctx, const models::MetricPoint& p) {
    return PublishBatch(ctx, std::vector<models::MetricPoint>{p});
  }

  // Replays the buffer, oldest first, FlushBatchSize entries per read, until
  // it is empty, a publish fails or deleting the sent entries fails. Run by
  // the connection task after each connect. Errors: "publisher: not
  // connected", "publisher: flush read: <cause>", the context's error when
  // it ends during the replay.
  Status Flush(const Context& ctx);

  // Ends the connection task and waits for it, closes the connection without
  // replaying anything, then closes the buffer file and returns the error of
  // that close. Later calls return the first call's result.
  Status Close();

  const Config& config() const { return cfg_; }

  // True while connected: PublishBatch then only hands the points to the
  // NATS client (no wait on the network or the disk).
  bool Ready();

  // Waits up to `wait` until every point queued so far is sent and every
  // message on the current connection acknowledged (or refused and
  // buffered).
  void WaitForAcks(std::chrono::milliseconds wait);

 private:
  struct Conn;

  Publisher(Config cfg, std::unique_ptr<DiskBuffer> buf)
      : cfg_(std::move(cfg)), buf_(std::move(buf)) {}

  std::pair<std::shared_ptr<Conn>, bool> Snapshot();
  // Sets ready under the lock `lk` holds and waits until every call that
  // found the publisher not ready has written its points to the buffer.
  void BecomeReady(std::unique_lock<std::mutex>& lk);
  StatusOr<std::shared_ptr<Conn>> Dial();
  void ReconnectLoop(Context ctx);
  void ConnectionRounds(const Context& ctx);
  // Flush, logging a failure other than the end of `ctx` as
  // "[publisher] <log_prefix>: <error>".
  void Replay(const Context& ctx, std::string_view log_prefix);
  // Publishes one message, waiting for its acknowledgement (the replay) or
  // leaving it to the client's background handling (kLater).
  enum class Ack { kWait, kLater };
  Status PublishOne(const Conn& conn, const models::MetricPoint& p, const std::string& payload,
                    Ack ack);
  struct Queued {
    models::MetricPoint point;
    std::string payload;
  };
  // False when the queue is full (the point then goes to the buffer).
  bool Enqueue(const models::MetricPoint& p, std::string payload);
  void SendLoop();
  void SendBatch(const std::vector<Queued>& batch);
  static void OnAsyncError(jsCtx* js, jsPubAckErr* pae, void* self);
  // Buffers the point a published message carries.
  void KeepMessage(natsMsg* m);

  const Config cfg_;
  std::unique_ptr<DiskBuffer> buf_;

  std::mutex mu_;  // guards conn_, ready_ and buffering_
  std::shared_ptr<Conn> conn_;
  bool ready_ = false;
  int buffering_ = 0;  // PublishBatch calls writing to the buffer as not ready
  std::condition_variable buffered_;  // buffering_ dropped to zero

  CancelFunc cancel_;
  std::thread task_;  // joined by Close: the "done" signal

  std::mutex qmu_;  // guards queue_, sending_ and sender_stop_
  std::condition_variable qcv_;
  std::condition_variable sent_cv_;  // a batch was handed to the client
  std::vector<Queued> queue_;
  bool sending_ = false;
  bool sender_stop_ = false;
  std::thread sender_;

  std::once_flag close_once_;
  Status close_result_;
};

}  // namespace bc::publisher
