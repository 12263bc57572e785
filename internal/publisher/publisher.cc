#include "publisher/publisher.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nats/nats.h>

#include "base/guard.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "models/point_json.h"
#include "natsutil/error.h"

namespace bc::publisher {

using natsutil::NatsError;

// One NATS connection with its JetStream context. Shared by every publish
// that read it under the lock; destroyed when the last user lets go, so the
// JetStream context is never destroyed under a running call.
struct Publisher::Conn {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  // Set by the first asynchronous publish; before it the client keeps no
  // list of pending messages to ask about (and fails when asked).
  mutable std::atomic<bool> published_async{false};
  ~Conn() {
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) natsConnection_Destroy(nc);
  }
  // Waits up to `wait` for the acknowledgements still outstanding, then
  // hands every message that has none to `keep` (to be buffered).
  template <typename F>
  void Settle(std::chrono::milliseconds wait, F&& keep) {
    if (js == nullptr || !published_async.load()) return;
    jsPubOptions o;
    jsPubOptions_Init(&o);
    o.MaxWait = wait.count();
    (void)js_PublishAsyncComplete(js, &o);
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, js) != NATS_OK) return;
    for (int i = 0; i < pending.Count; ++i) keep(pending.Msgs[i]);
    natsMsgList_Destroy(&pending);
  }
  bool Connected() const { return natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED; }
  void Close() { natsConnection_Close(nc); }
};

namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

Config ApplyDefaults(Config cfg) {
  if (cfg.nats_urls.empty()) cfg.nats_urls = {kDefaultNATSURL};
  if (cfg.stream_name.empty()) cfg.stream_name = kDefaultStreamName;
  if (cfg.subject_prefix.empty()) cfg.subject_prefix = kDefaultSubjectPrefix;
  if (cfg.buffer_path.empty()) cfg.buffer_path = DefaultBufferPath();
  if (cfg.max_buffer_bytes <= 0) cfg.max_buffer_bytes = kDefaultMaxBufferBytes;
  if (cfg.flush_batch_size <= 0) cfg.flush_batch_size = kDefaultFlushBatchSize;
  if (cfg.reconnect_wait <= std::chrono::nanoseconds::zero()) {
    cfg.reconnect_wait = kDefaultReconnectWait;
  }
  return cfg;
}

std::string DefaultBufferPath() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return (dir / "brindlecot-publisher.db").string();
}

std::string MetricSubject(std::string_view prefix, std::string_view sensor_id) {
  return fmt::format("{}.{}", prefix, sensor_id.empty() ? "unknown" : sensor_id);
}

std::string MessageID(const models::MetricPoint& p) {
  return fmt::format("{}:{}", p.sensor_id.empty() ? "unknown" : p.sensor_id,
                     p.timestamp.UnixNano());
}

bool IsStreamExistsErr(std::string_view text) {
  return text.find("stream name already in use") != std::string_view::npos ||
         text.find("already exists") != std::string_view::npos;
}

StatusOr<std::unique_ptr<Publisher>> Publisher::New(const Context& ctx, Config cfg) {
  cfg = ApplyDefaults(std::move(cfg));
  auto buf = DiskBuffer::Open(ctx, cfg.buffer_path, cfg.max_buffer_bytes, cfg.on_buffer_held);
  if (!buf) {
    return Fail(Wrapf(buf.error(), "publisher: open buffer: {}", buf.error().Message()));
  }
  std::unique_ptr<Publisher> p(new Publisher(std::move(cfg), std::move(*buf)));
  auto [task_ctx, cancel] = WithCancel(ctx);
  p->cancel_ = std::move(cancel);
  p->sender_ = std::thread([self = p.get()] { self->SendLoop(); });
  p->task_ = std::thread([self = p.get(), task_ctx = std::move(task_ctx)] {
    self->ReconnectLoop(task_ctx);
  });
  return p;
}

Publisher::~Publisher() { (void)Close(); }

void Publisher::WaitForAcks(std::chrono::milliseconds wait) {
  {
    std::unique_lock lk(qmu_);
    sent_cv_.wait_for(lk, wait, [&] { return queue_.empty() && !sending_; });
  }
  auto conn = Snapshot().first;
  if (!conn || !conn->published_async.load()) return;
  jsPubOptions o;
  jsPubOptions_Init(&o);
  o.MaxWait = wait.count();
  (void)js_PublishAsyncComplete(conn->js, &o);
}

bool Publisher::Enqueue(const models::MetricPoint& p, std::string payload) {
  bool wake;
  {
    std::lock_guard lk(qmu_);
    if (queue_.size() >= kMaxQueued) return false;
    wake = queue_.empty();
    queue_.push_back(Queued{p, std::move(payload)});
  }
  if (wake) qcv_.notify_one();
  return true;
}

void Publisher::SendLoop() {
  std::vector<Queued> batch;
  for (;;) {
    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, [&] { return !queue_.empty() || sender_stop_; });
      if (queue_.empty() && sender_stop_) return;
      // Lets the points of the next moments join this batch: one wake-up
      // and one write to the server for many results.
      if (!sender_stop_) qcv_.wait_for(lk, kBatchLinger, [&] { return sender_stop_; });
      batch.swap(queue_);
      sending_ = true;
    }
    RunGuarded("[publisher] sender", [&] { SendBatch(batch); });
    batch.clear();
    {
      std::lock_guard lk(qmu_);
      sending_ = false;
    }
    sent_cv_.notify_all();
  }
}

void Publisher::SendBatch(const std::vector<Queued>& batch) {
  auto [conn, ready] = Snapshot();
  for (const auto& q : batch) {
    if (ready && conn) {
      auto st = PublishOne(*conn, q.point, q.payload, Ack::kLater);
      if (st) continue;
      Logf("[publisher] NATS batch publish failed, buffering: {}", st.error());
    }
    if (auto st = buf_->Write(MessageFromPoint(q.point)); !st) {
      Logf("[publisher] buffer write failed sensor={}: {}", q.point.sensor_id, st.error());
    }
  }
}

bool Publisher::Ready() {
  std::lock_guard lk(mu_);
  return ready_ && conn_;
}

std::pair<std::shared_ptr<Publisher::Conn>, bool> Publisher::Snapshot() {
  std::lock_guard lk(mu_);
  return {conn_, ready_};
}

// A message that the stream refused or did not acknowledge in time goes to
// the buffer, to be sent again after the next connect.
void Publisher::OnAsyncError(jsCtx*, jsPubAckErr* pae, void* self) {
  auto* p = static_cast<Publisher*>(self);
  RunGuarded("[publisher] acknowledgement", [&] {
    Logf("[publisher] NATS batch publish failed, buffering: {}",
         pae->ErrText != nullptr ? std::string(pae->ErrText) : NatsError(pae->Err).Message());
    p->KeepMessage(pae->Msg);
  });
}

void Publisher::KeepMessage(natsMsg* m) {
  if (m == nullptr) return;
  std::string_view data(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
  auto point = models::ParseMetricPoint(data);
  if (!point) {
    Logf("[publisher] buffer: dropping an unreadable message: {}", point.error());
    return;
  }
  if (auto st = buf_->Write(MessageFromPoint(*point)); !st) {
    Logf("[publisher] buffer write failed sensor={}: {}", point->sensor_id, st.error());
  }
}

Status Publisher::PublishOne(const Conn& conn, const models::MetricPoint& p,
                             const std::string& payload, Ack ack) {
  std::string subject = MetricSubject(cfg_.subject_prefix, p.sensor_id);
  std::string id = MessageID(p);
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MsgId = id.c_str();
  opts.MaxWait = kAckWait.count();
  natsStatus s;
  if (ack == Ack::kLater) {
    conn.published_async.store(true, std::memory_order_relaxed);
    s = js_PublishAsync(conn.js, subject.c_str(), payload.data(),
                        static_cast<int>(payload.size()), &opts);
  } else {
    jsPubAck* got = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = js_Publish(&got, conn.js, subject.c_str(), payload.data(),
                   static_cast<int>(payload.size()), &opts, &jerr);
    if (got != nullptr) jsPubAck_Destroy(got);
  }
  if (s != NATS_OK) return Fail(NatsError(s));
  return Ok();
}

void Publisher::BecomeReady(std::unique_lock<std::mutex>& lk) {
  ready_ = true;
  buffered_.wait(lk, [this] { return buffering_ == 0; });
}

// Never waits (the stream acknowledges later), so there is nothing to cancel.
Status Publisher::PublishBatch(const Context& /*ctx*/, const std::vector<models::MetricPoint>& points) {
  std::shared_ptr<Conn> conn;
  bool ready = false;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    ready = ready_ && conn_;
    if (!ready) ++buffering_;
  }
  // Counted until this call's points are in the buffer: the replay after a
  // connect happening meanwhile waits for them.
  struct Uncount {
    Publisher* self;
    ~Uncount() {
      if (self == nullptr) return;
      std::lock_guard lk(self->mu_);
      if (--self->buffering_ == 0) self->buffered_.notify_all();
    }
  } uncount{ready ? nullptr : this};
  for (const auto& p : points) {
    if (ready && conn) {
      auto payload = models::MarshalPoint(p);
      if (!payload) {
        return Fail(
            Wrapf(payload.error(), "publisher: marshal batch: {}", payload.error().Message()));
      }
      // Sent with the next batch and acknowledged in the background: a
      // refusal or a missing acknowledgement puts the point into the buffer
      // then. A server that falls behind fills the disk buffer, not memory.
      if (Enqueue(p, std::move(*payload))) continue;
    }
    if (auto st = buf_->Write(MessageFromPoint(p)); !st) return Fail(st.error());
  }
  return Ok();
}

Status Publisher::Flush(const Context& ctx) {
  {
    auto [conn, ready] = Snapshot();
    if (!ready || !conn) return Fail(Error::New("publisher: not connected"));
  }
  const int n = cfg_.flush_batch_size;
  for (;;) {
    auto batch = buf_->ReadBatch(n);
    if (!batch) {
      return Fail(Wrapf(batch.error(), "publisher: flush read: {}", batch.error().Message()));
    }
    if (batch->empty()) return Ok();

    std::vector<uint64_t> handled;
    handled.reserve(batch->size());
    std::optional<Error> ended;
    for (size_t i = 0; i < batch->size(); ++i) {
      if (auto err = ctx.Err()) {
        ended = *err;
        break;
      }
      const auto& e = (*batch)[i];
      models::MetricPoint p = PointFromMessage(e.msg);
      auto payload = models::MarshalPoint(p);
      if (!payload) {
        Logf("[publisher] flush: skipping unparseable msg {}: {}", i, payload.error());
        handled.push_back(e.key);
        continue;
      }
      auto conn = Snapshot().first;
      if (!conn) break;
      if (auto st = PublishOne(*conn, p, *payload, Ack::kWait); !st) {
        Logf("[publisher] flush: publish failed at msg {}: {}", i, st.error());
        break;
      }
      handled.push_back(e.key);
    }
    if (auto st = buf_->Delete(handled); !st) {
      // The entries stay and go again with a later replay. Reading on now
      // would read the same entries back and publish them over and over for
      // as long as deleting fails.
      Logf("[publisher] flush: delete failed: {}", st.error());
      if (ended) return Fail(*ended);
      return Ok();
    }
    if (ended) return Fail(*ended);
    if (handled.size() < batch->size() || static_cast<int>(batch->size()) < n) return Ok();
  }
}

StatusOr<std::shared_ptr<Publisher::Conn>> Publisher::Dial() {
  std::string urls = Join(cfg_.nats_urls, ",");
  auto conn = std::make_shared<Conn>();
  natsStatus s = natsConnection_ConnectTo(&conn->nc, urls.c_str());
  if (s != NATS_OK) {
    auto e = NatsError(s);
    return Fail(Wrapf(e, "nats connect {}: {}", MaskURL(urls), e.Message()));
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.ErrHandler = &Publisher::OnAsyncError;
  jo.PublishAsync.ErrHandlerClosure = this;
  jo.PublishAsync.MaxPending = kMaxPendingAcks;
  s = natsConnection_JetStream(&conn->js, conn->nc, &jo);
  if (s != NATS_OK) {
    auto e = NatsError(s);
    conn->Close();
    return Fail(Wrapf(e, "nats jetstream: {}", e.Message()));
  }

  std::string subject = cfg_.subject_prefix + ".>";
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = cfg_.stream_name.c_str();
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  sc.Retention = js_LimitsPolicy;
  sc.Discard = js_DiscardOld;
  sc.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(kStreamMaxAge).count();
  sc.MaxBytes = kStreamMaxBytes;
  sc.MaxMsgs = kStreamMaxMsgs;
  sc.Replicas = 1;
  sc.Duplicates =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kStreamDuplicateWindow).count();
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  s = js_AddStream(&si, conn->js, &sc, nullptr, &jerr);
  if (si != nullptr) jsStreamInfo_Destroy(si);
  if (s != NATS_OK) {
    auto e = NatsError(s);
    if (jerr != JSStreamNameExistErr && !IsStreamExistsErr(e.Message())) {
      conn->Close();
      return Fail(Wrapf(e, "ensure stream {}: {}", cfg_.stream_name, e.Message()));
    }
  }
  return conn;
}

void Publisher::Replay(const Context& ctx, std::string_view log_prefix) {
  auto st = Flush(ctx);
  if (!st && !(ctx.Done() && st.error().Is(ErrCanceled()))) {
    Logf("[publisher] {}: {}", log_prefix, st.error());
  }
}

void Publisher::ReconnectLoop(Context ctx) {
  while (!ctx.Done()) {
    // An unexpected failure of one round is logged; the next round starts
    // after the usual wait.
    if (!RunGuarded("[publisher] connection task", [&] { ConnectionRounds(ctx); })) {
      ctx.SleepFor(cfg_.reconnect_wait);
    }
  }
}

void Publisher::ConnectionRounds(const Context& ctx) {
  const auto wait = cfg_.reconnect_wait;
  while (!ctx.Done()) {
    if (auto [conn, ready] = Snapshot(); conn && conn->Connected()) {
      // The client re-established the connection by itself after this task
      // had seen it lost.
      if (!ready) {
        {
          std::unique_lock lk(mu_);
          BecomeReady(lk);
        }
        Replay(ctx, "flush after connect");
      }
      if (!ctx.SleepFor(wait)) break;
      continue;
    }

    auto dialed = Dial();
    if (!dialed) {
      Logf("[publisher] NATS connect failed: {}; retrying in {}", dialed.error(),
           FormatDuration(wait));
      if (!ctx.SleepFor(wait)) break;
      continue;
    }
    std::shared_ptr<Conn> old;
    {
      std::unique_lock lk(mu_);
      old = std::exchange(conn_, std::move(*dialed));
      BecomeReady(lk);
    }
    if (old) old->Close();
    old.reset();
    Logf("[publisher] NATS connected");
    Replay(ctx, "flush after connect");

    while (ctx.SleepFor(wait)) {
      // Points buffered while connected (a publish that failed during an
      // outage the client bridged by itself) wait for the next connect.
      if (auto conn = Snapshot().first; conn && conn->Connected()) continue;
      {
        std::lock_guard lk(mu_);
        ready_ = false;
      }
      // From here on the sender buffers. A batch it is handing to the
      // client still goes out first; then every message that waits for an
      // acknowledgement goes to the buffer, ahead of the points that
      // follow, so that the replay keeps their order.
      std::vector<Queued> unsent;
      {
        std::unique_lock lk(qmu_);
        sent_cv_.wait(lk, [&] { return !sending_; });
        unsent.swap(queue_);
      }
      if (auto conn = Snapshot().first) {
        conn->Settle(std::chrono::milliseconds(0), [&](natsMsg* m) { KeepMessage(m); });
      }
      SendBatch(unsent);  // not ready: into the buffer, in order
      Logf("[publisher] NATS disconnected, reconnecting...");
      break;
    }
  }
}

Status Publisher::Close() {
  std::call_once(close_once_, [this] {
    // Queued points go out (or into the buffer) first.
    {
      std::lock_guard lk(qmu_);
      sender_stop_ = true;
    }
    qcv_.notify_all();
    if (sender_.joinable()) sender_.join();
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lk(mu_);
      conn = std::exchange(conn_, nullptr);
      ready_ = false;
    }
    if (conn) {
      // Results published last still wait for their acknowledgements.
      conn->Settle(kAckWait, [&](natsMsg* m) { KeepMessage(m); });
      conn->Close();
    }
    conn.reset();
    close_result_ = buf_->Close();
  });
  return close_result_;
}

}  // namespace bc::publisher
