#include "ingest/nats_consumer.h"

#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/guard.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/worker_pool.h"
#include "ingest/intake.h"
#include "ingest/metric_store.h"
#include "models/metric_point.h"
#include "natsutil/error.h"

namespace bc::ingest {

using natsutil::NatsError;

namespace {

bool IsStreamInUse(jsErrCode jerr, const Error& e) {
  return jerr == JSStreamNameExistErr ||
         e.Message().find("stream name already in use") != std::string::npos;
}

bool IsConsumerExists(jsErrCode jerr, const Error& e) {
  return jerr == JSConsumerNameExistErr || jerr == JSConsumerExistingActiveErr ||
         e.Message().find("already exists") != std::string::npos ||
         e.Message().find("already in use") != std::string::npos;
}

void OnDisconnected(natsConnection* nc, void*) {
  // A close of our own is no disconnection. The library keeps no error for
  // a connection that the server or the network ended.
  if (natsConnection_Status(nc) == NATS_CONN_STATUS_CLOSED) return;
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  std::string cause = "connection lost";
  if (s != NATS_OK) cause = text != nullptr && *text != '\0' ? text : natsStatus_GetText(s);
  Logf("[nats-consumer] disconnected: {}", cause);
}

void OnReconnected(natsConnection*, void*) { LogLine("[nats-consumer] reconnected"); }

// One message taken from the subscription and what became of it.
struct Taken {
  natsMsg* msg = nullptr;
  models::MetricPoint point;
  bool readable = false;
};

// The stream, by name and subjects only; an existing one is kept, and a
// failure to make it is logged and passed over (the consumer then says
// what is missing).
void EnsureStream(jsCtx* js) {
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  const char* subjects[] = {kMetricSubjects};
  sc.Name = kMetricStreamName;
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, js, &sc, nullptr, &jerr);
  if (si != nullptr) jsStreamInfo_Destroy(si);
  if (s != NATS_OK) {
    auto e = NatsError(s);
    if (!IsStreamInUse(jerr, e)) Logf("[nats-consumer] AddStream: {} (continuing)", e);
  }
}

// The durable consumer, created when missing and never deleted here;
// refused while another subscription holds it.
Status EnsureConsumer(jsCtx* js, const NATSConsumerOptions& opts) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js, kMetricStreamName, kControlConsumerName, nullptr, &jerr);
  if (s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr) {
    natsInbox* inbox = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK) return Fail(Error::New("nats: cannot create inbox"));
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = kControlConsumerName;
    cc.AckPolicy = js_AckExplicit;
    cc.DeliverSubject = inbox;
    cc.FilterSubject = kMetricSubjects;
    // Room for the batch being taken, the ones being stored and the one
    // being finished, so that deliveries do not wait for acknowledgements.
    cc.MaxAckPending = (std::max(1, opts.max_storing) + 2) *
                       static_cast<int64_t>(std::max(1, opts.max_batch));
    if (opts.ack_wait.count() > 0) {
      cc.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.ack_wait).count();
    }
    jerr = static_cast<jsErrCode>(0);
    s = js_AddConsumer(&ci, js, kMetricStreamName, &cc, nullptr, &jerr);
    natsInbox_Destroy(inbox);
    if (s != NATS_OK) {
      auto e = NatsError(s);
      if (!IsConsumerExists(jerr, e)) return Fail(Wrapf(e, "add consumer: {}", e.Message()));
      // Another control server made it a moment ago: binding, which
      // refuses while it holds it, comes next.
    }
  } else if (s != NATS_OK) {
    auto e = NatsError(s);
    return Fail(Wrapf(e, "consumer info: {}", e.Message()));
  }
  bool bound = ci != nullptr && ci->PushBound;
  if (ci != nullptr) jsConsumerInfo_Destroy(ci);
  if (bound) return Fail(Error::New("consumer is already bound to a subscription"));
  return Ok();
}

}  // namespace

// Owner of the libnats objects of one connection, released in reverse order
// of acquisition: the subscription is removed (the durable consumer stays)
// and the connection closed.
struct NATSConsumer::Connection {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  // The durable consumer's acknowledgement wait (the server's default until
  // read).
  std::chrono::nanoseconds ack_wait = std::chrono::seconds(30);
  ~Connection() {
    if (sub != nullptr) natsSubscription_Destroy(sub);
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    if (opts != nullptr) natsOptions_Destroy(opts);
  }
};

// Applies the status updates of handled batches while the consumer goes on
// with the next batch: one run at a time, in the order handed in. Batches
// handed in while a run is busy wait together and go into the next run as
// one list, in order (Submit waits only while that list is full): one
// set-based call then applies them, the same as applying each batch after
// the one before, and a sensor named in several of them is written once.
// Updates are ordered by the replay guard of the store, so running them
// after the next batch's samples are stored changes nothing that is kept.
class NATSConsumer::StatusStage {
 public:
  // `max_waiting`: the most updates that wait for the next run.
  StatusStage(db::DB& db, size_t max_waiting)
      : db_(db), max_waiting_(max_waiting), ctx_(WithCancel(Context::Background())) {
    task_ = std::thread([this] { Loop(); });
  }
  ~StatusStage() { Finish(std::chrono::seconds(10)); }

  // Hands `rows` in when there is room for them, without waiting; `rows` is
  // then empty. Gives false, keeping them, while the list is full.
  bool TrySubmit(std::vector<StatusRow>& rows) {
    if (rows.empty()) return true;
    std::unique_lock lk(mu_);
    if (stop_) {
      rows.clear();
      return true;
    }
    if (next_ && next_->size() + rows.size() > max_waiting_) return false;
    if (next_) {
      next_->insert(next_->end(), std::make_move_iterator(rows.begin()),
                    std::make_move_iterator(rows.end()));
    } else {
      next_ = std::move(rows);
    }
    rows.clear();
    cv_.notify_all();
    return true;
  }

  // Waits up to `d` for room for `rows`.
  void WaitForRoom(const std::vector<StatusRow>& rows, std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] {
      return !next_ || next_->size() + rows.size() <= max_waiting_ || stop_;
    });
  }

  // Lets what is handed in finish within `grace`, then cancels the rest.
  void Finish(std::chrono::milliseconds grace) {
    {
      std::unique_lock lk(mu_);
      if (!task_.joinable()) return;
      cv_.wait_for(lk, grace, [&] { return !next_ && !busy_; });
      stop_ = true;
      cv_.notify_all();
    }
    ctx_.second();
    task_.join();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return next_ || stop_; });
      if (stop_) return;
      std::vector<StatusRow> rows = std::move(*next_);
      next_.reset();
      busy_ = true;
      cv_.notify_all();
      lk.unlock();
      RunGuarded("[nats-consumer] status updates", [&] { ApplyPointStatuses(ctx_.first, db_, rows); });
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  db::DB& db_;
  const size_t max_waiting_;
  std::pair<Context, CancelFunc> ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::vector<StatusRow>> next_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread task_;
};

NATSConsumer::NATSConsumer(std::string nats_url, db::DB* db, WSHub* hub, NATSConsumerOptions opts)
    : nats_url_(std::move(nats_url)), db_(db), hub_(hub), opts_(opts) {}

NATSConsumer::~NATSConsumer() { Stop(); }

void NATSConsumer::Start(const Context& ctx) {
  if (task_.joinable()) return;
  auto [child, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  task_ = std::thread([this, child = child] { Run(child); });
}

void NATSConsumer::Stop() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

void NATSConsumer::Run(const Context& ctx) {
  // A few batches' updates may wait for one run.
  StatusStage statuses(*db_, 4 * static_cast<size_t>(std::max(1, opts_.max_batch)));
  while (!ctx.Done()) {
    // A fault inside ends this connection only: what it took and did not
    // acknowledge comes again.
    Status st = Ok();
    if (!RunGuarded("[nats-consumer] task", [&] { st = Connect(ctx, statuses); })) {
      st = Fail(Error::New("the connection's task failed"));
    }
    if (ctx.Done()) return;
    if (!st) {
      Logf("[nats-consumer] connect error: {} — retrying in {}", st.error(),
           FormatDuration(opts_.retry_wait));
      ctx.SleepFor(opts_.retry_wait);
    }
  }
}

Status NATSConsumer::Connect(const Context& ctx, StatusStage& statuses) {
  Connection c;
  if (auto st = Open(c); !st) return st;
  Logf("[nats-consumer] subscribed to {}", kMetricSubjects);
  if (auto st = Consume(ctx, c, statuses); !st) return st;
  StopReading(c);
  return Ok();
}

Status NATSConsumer::Open(Connection& c) const {
  // The connection: named, reconnecting by itself without limit.
  std::vector<std::string> urls;
  for (const std::string& u : Split(nats_url_, ',')) {
    if (auto t = TrimSpace(u); !t.empty()) urls.emplace_back(t);
  }
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  natsStatus s = natsOptions_Create(&c.opts);
  if (s == NATS_OK && !servers.empty()) {
    s = natsOptions_SetServers(c.opts, servers.data(), static_cast<int>(servers.size()));
  }
  if (s == NATS_OK) s = natsOptions_SetName(c.opts, kControlConsumerName);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(c.opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(c.opts, 3000);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(c.opts, OnDisconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(c.opts, OnReconnected, nullptr);
  if (s == NATS_OK) s = natsConnection_Connect(&c.nc, c.opts);
  if (s != NATS_OK) return Fail(NatsError(s));

  // JetStream.
  s = natsConnection_JetStream(&c.js, c.nc, nullptr);
  if (s != NATS_OK) return Fail(NatsError(s));

  EnsureStream(c.js);
  if (auto st = EnsureConsumer(c.js, opts_); !st) return st;

  // The subscription, bound to the durable consumer.
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = kMetricStreamName;
  so.Consumer = kControlConsumerName;
  so.ManualAck = true;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  s = js_SubscribeSync(&c.sub, c.js, kMetricSubjects, nullptr, &so, &jerr);
  if (s != NATS_OK) return Fail(NatsError(s));
  // Once the server has taken the subscription, a second control server
  // asking for the consumer sees it bound and waits.
  s = natsConnection_FlushTimeout(c.nc, 5000);
  if (s != NATS_OK) return Fail(NatsError(s));
  // The wait that in-progress acknowledgements must beat.
  jsConsumerInfo* ci = nullptr;
  if (js_GetConsumerInfo(&ci, c.js, kMetricStreamName, kControlConsumerName, nullptr, &jerr) ==
          NATS_OK &&
      ci != nullptr) {
    if (ci->Config != nullptr && ci->Config->AckWait > 0) {
      c.ack_wait = std::chrono::nanoseconds(ci->Config->AckWait);
    }
    jsConsumerInfo_Destroy(ci);
  }
  return Ok();
}

Status NATSConsumer::Consume(const Context& ctx, Connection& c, StatusStage& statuses) {
  // A batch's samples are stored by one of max_storing threads (each on a
  // connection of its own) while the batches before it are stored or
  // finished and the next ones are taken; batches finish in the order they
  // were taken, each once its own samples are committed: acknowledgements,
  // announcements and status updates keep the delivery order. The loop
  // itself never waits for long, so that it keeps taking what the server
  // delivers and tells it in time that every message it holds is being
  // worked on.
  struct InFlight {
    std::vector<Taken> batch;
    std::future<StoredSamples> stored;
  };
  using Clock = std::chrono::steady_clock;
  const Intake intake(*db_, hub_);
  // Taken, not yet being stored; oldest first.
  std::deque<Taken> waiting;
  // Batches whose samples are being stored, oldest first.
  std::deque<InFlight> in_flight;
  // Statuses of finished batches that the stage had no room for yet; no
  // further batch finishes until they are handed in.
  std::vector<StatusRow> unsubmitted;
  // The threads that store them. Declared after the batches: on the way
  // out it waits for the stores still running before their points go.
  const int max_storing = std::max(1, opts_.max_storing);
  WorkerPool storing(max_storing, 0, "nats-consumer");
  // In-progress acknowledgements every third of the server's wait.
  const auto keep_alive = std::max<Clock::duration>(
      std::chrono::milliseconds(10), std::chrono::duration_cast<Clock::duration>(c.ack_wait / 3));
  auto next_keep_alive = Clock::now() + keep_alive;

  auto start_batch = [&] {
    InFlight f;
    const size_t n = std::min(waiting.size(), static_cast<size_t>(std::max(1, opts_.max_batch)));
    f.batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      f.batch.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
    std::vector<const models::MetricPoint*> points;
    for (const Taken& t : f.batch) {
      if (t.readable) points.push_back(&t.point);
    }
    // The points stay where they are: the list moves, its elements do not.
    auto store = std::make_shared<std::packaged_task<StoredSamples()>>(
        [&intake, &ctx, points = std::move(points)] {
          StoredSamples stored;
          if (!points.empty()) stored = intake.StoreSamples(ctx, points);
          return stored;
        });
    f.stored = store->get_future();
    storing.Submit([store] { (*store)(); });
    in_flight.push_back(std::move(f));
  };
  auto finish_oldest = [&] {
    // The samples first; the message is acknowledged once its main value
    // is stored, and its status follows in the background.
    InFlight& f = in_flight.front();
    StoredSamples stored = f.stored.get();
    size_t k = 0;
    for (Taken& t : f.batch) {
      if (!t.readable) {
        natsMsg_Term(t.msg, nullptr);
      } else {
        const PersistResult& r = stored.results[k++];
        if (r.err) {
          Logf("[nats-consumer] persist sensor={}: {}", t.point.sensor_id, *r.err);
          if (ctx.Done()) {
            natsMsg_Nak(t.msg, nullptr);
          } else {
            natsMsg_NakWithDelay(t.msg, opts_.redelivery_delay.count(), nullptr);
          }
        } else {
          intake.Announce(t.point, r);
          natsMsg_Ack(t.msg, nullptr);
        }
      }
      natsMsg_Destroy(t.msg);
    }
    in_flight.pop_front();
    unsubmitted.insert(unsubmitted.end(), std::make_move_iterator(stored.statuses.begin()),
                       std::make_move_iterator(stored.statuses.end()));
    statuses.TrySubmit(unsubmitted);
  };
  auto stored_ready = [](const InFlight& f) {
    return f.stored.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  auto keep_held_alive = [&] {
    if (Clock::now() < next_keep_alive) return;
    for (const Taken& t : waiting) natsMsg_InProgress(t.msg, nullptr);
    for (const InFlight& f : in_flight) {
      for (const Taken& t : f.batch) natsMsg_InProgress(t.msg, nullptr);
    }
    next_keep_alive = Clock::now() + keep_alive;
  };
  // Ends the batches under way, still keeping their messages alive; the
  // stores end soon once the context has. The statuses of these batches are
  // handed in as room comes, at most stop_wait after the last one.
  auto finish_in_flight = [&] {
    while (!in_flight.empty()) {
      keep_held_alive();
      if (stored_ready(in_flight.front())) {
        finish_oldest();
      } else {
        in_flight.front().stored.wait_for(std::chrono::milliseconds(20));
      }
    }
    const auto give_up = Clock::now() + opts_.stop_wait;
    while (!statuses.TrySubmit(unsubmitted) && Clock::now() < give_up) {
      statuses.WaitForRoom(unsubmitted, std::chrono::milliseconds(20));
    }
    if (!unsubmitted.empty()) {
      Logf("[nats-consumer] {} status updates not applied: the database is not keeping up",
           unsubmitted.size());
      unsubmitted.clear();
    }
  };
  // Taken but never stored: handed back, so the server delivers them again
  // at once rather than after its wait.
  auto hand_back_waiting = [&] {
    for (Taken& t : waiting) {
      natsMsg_Nak(t.msg, nullptr);
      natsMsg_Destroy(t.msg);
    }
    waiting.clear();
  };
  auto take = [&](natsMsg* m) {
    Taken t;
    t.msg = m;
    std::string_view data(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    auto p = models::ParseMetricPoint(data);
    if (!p) {
      Logf("[nats-consumer] unmarshal error: {}", p.error());
    } else if (auto e = CheckStorablePoint(*p)) {
      Logf("[nats-consumer] unmarshal error: {}", *e);
    } else {
      t.point = std::move(*p);
      t.readable = true;
    }
    waiting.push_back(std::move(t));
  };

  while (!ctx.Done()) {
    // Whatever the client holds is taken (the server delivers no more than
    // its limit of unacknowledged messages); with nothing held at all, the
    // take waits a little for the next message.
    const bool idle = waiting.empty() && in_flight.empty();
    natsMsg* m = nullptr;
    natsStatus s = natsSubscription_NextMsg(&m, c.sub, idle ? 100 : 0);
    const bool took = s == NATS_OK;
    while (s == NATS_OK) {
      take(m);
      s = natsSubscription_NextMsg(&m, c.sub, 0);
    }
    if (s != NATS_TIMEOUT && s != NATS_SLOW_CONSUMER) {
      // The subscription cannot deliver any more (it should not happen
      // while the client reconnects by itself): start over. (A slow
      // consumer's dropped messages come again.)
      hand_back_waiting();
      finish_in_flight();
      return Fail(NatsError(s));
    }
    // Finish what is stored, in order, while the status stage keeps up.
    if (!unsubmitted.empty()) statuses.TrySubmit(unsubmitted);
    while (!in_flight.empty() && stored_ready(in_flight.front()) &&
           (unsubmitted.empty() || statuses.TrySubmit(unsubmitted))) {
      finish_oldest();
    }
    while (!waiting.empty() && in_flight.size() < static_cast<size_t>(max_storing)) start_batch();
    keep_held_alive();
    // Nothing new came: wait a little for the oldest store, or for room in
    // the status stage, before looking again.
    if (!took && !in_flight.empty()) {
      const auto slice = std::min<Clock::duration>(
          std::chrono::milliseconds(20), std::max<Clock::duration>(Clock::duration(0),
                                                                   next_keep_alive - Clock::now()));
      if (!unsubmitted.empty()) {
        statuses.WaitForRoom(unsubmitted, std::chrono::duration_cast<std::chrono::milliseconds>(slice));
      } else {
        in_flight.front().stored.wait_for(slice);
      }
    }
  }
  hand_back_waiting();
  finish_in_flight();
  return Ok();
}

void NATSConsumer::StopReading(Connection& c) const {
  // Hand back what was delivered but not handled and make sure the
  // acknowledgements reached the server; the owner of `c` then removes the
  // subscription (the durable consumer stays) and closes.
  // With the server out of reach (the client reconnecting) there is no one
  // to hand back to: what was not acknowledged comes again after the
  // server's acknowledgement wait.
  if (natsConnection_Status(c.nc) != NATS_CONN_STATUS_CONNECTED) {
    LogLine("[nats-consumer] stopped while disconnected: unacknowledged messages come again");
    return;
  }
  // Both waits below together take at most stop_wait.
  const auto deadline = std::chrono::steady_clock::now() + opts_.stop_wait;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max<int64_t>(1, left.count());
  };
  // Draining stops the deliveries and keeps what is already on its way, so
  // that every message taken is handed back at once rather than after the
  // acknowledgement wait. (Deliveries the server sends after it has seen
  // the subscription go find no one and come again after that wait.)
  if (natsSubscription_Drain(c.sub) == NATS_OK) {
    for (int idle = 0; idle < 20 && std::chrono::steady_clock::now() < deadline;) {
      natsMsg* m = nullptr;
      natsStatus s = natsSubscription_NextMsg(&m, c.sub, std::min<int64_t>(100, left_ms()));
      if (s == NATS_OK) {
        natsMsg_Nak(m, nullptr);
        natsMsg_Destroy(m);
        idle = 0;
      } else if (s == NATS_TIMEOUT) {
        ++idle;
      } else {
        break;  // drained
      }
    }
  } else {
    natsSubscription_Unsubscribe(c.sub);
  }
  // An acknowledgement lost here would bring its message back after the
  // server's wait, to be stored a second time.
  if (natsStatus fs = natsConnection_FlushTimeout(c.nc, left_ms()); fs != NATS_OK) {
    Logf("[nats-consumer] acknowledgements may be lost at stop: {}", NatsError(fs));
  }
}

}  // namespace bc::ingest
