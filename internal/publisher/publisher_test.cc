#include "publisher/publisher.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/testing/peer.h"
#include "models/point_json.h"
#include "storefile/test_util.h"
#include "testing/nats_server.h"

namespace bc::publisher {
namespace {

using storefile::testing::TempDir;
using models::MetricPoint;
using namespace std::chrono_literals;

// Log lines of the publisher, captured so that tests can wait for its state
// changes ("NATS connected", "NATS disconnected, reconnecting...").
struct LogCapture {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  static LogCapture& Get() {
    static LogCapture c;
    return c;
  }
  static void Sink(std::string_view line) {
    auto& c = Get();
    {
      std::lock_guard lk(c.mu);
      c.lines.emplace_back(line);
    }
    c.cv.notify_all();
  }
  size_t Count(std::string_view text) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits until `n` lines contain `text`.
  bool Wait(std::string_view text, size_t n = 1, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      size_t k = 0;
      for (const auto& l : lines) k += l.find(text) != std::string::npos;
      return k >= n;
    });
  }
  std::string All() {
    std::lock_guard lk(mu);
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
  void Reset() {
    std::lock_guard lk(mu);
    lines.clear();
  }
};

// A plain client of the test's server for looking at the stream.
class Peer {
 public:
  explicit Peer(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    if (nc_ != nullptr) {
      EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
    }
  }
  ~Peer() {
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }
  jsCtx* js() { return js_; }

  struct Message {
    std::string subject, data, msg_id;
  };

  // The stream's info; null when it does not exist.
  std::unique_ptr<jsStreamInfo, void (*)(jsStreamInfo*)> Info(const char* stream) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    js_GetStreamInfo(&si, js_, stream, nullptr, &jerr);
    return {si, jsStreamInfo_Destroy};
  }

  // Adds the metric stream as another program would: its subjects, and at
  // most `max_msgs` messages (0: no limit) with `discard` when full.
  natsStatus AddStream(const char* stream, int64_t max_msgs = 0,
                       jsDiscardPolicy discard = js_DiscardOld) {
    const char* subjects[] = {"brindlecot.metrics.>"};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = stream;
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    if (max_msgs > 0) sc.MaxMsgs = max_msgs;
    sc.Discard = discard;
    return js_AddStream(nullptr, js_, &sc, nullptr, nullptr);
  }

  uint64_t Count(const char* stream) {
    auto si = Info(stream);
    return si ? si->State.Msgs : 0;
  }

  bool WaitCount(const char* stream, uint64_t n, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Count(stream) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<Message> All(const char* stream) {
    std::vector<Message> out;
    auto si = Info(stream);
    if (!si) return out;
    for (uint64_t seq = si->State.FirstSeq; seq <= si->State.LastSeq && seq > 0; ++seq) {
      natsMsg* m = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      if (js_GetMsg(&m, js_, stream, seq, nullptr, &jerr) != NATS_OK) continue;
      Message msg;
      msg.subject = natsMsg_GetSubject(m);
      msg.data.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      const char* id = nullptr;
      if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) msg.msg_id = id;
      natsMsg_Destroy(m);
      out.push_back(std::move(msg));
    }
    return out;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

MetricPoint Point(const std::string& sensor, int i) {
  MetricPoint p;
  p.sensor_id = sensor;
  p.plugin = "tcp";
  p.target = "db.example.test:5432";
  p.value = i;
  p.unit = "ms";
  p.status = "ok";
  p.message = "connected";
  p.timestamp = Time::FromUnixNano(1'714'557'600'000'000'000 + int64_t{i} * 1'000'000);
  return p;
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bc::testing::nats::Enabled()) BC_PEER_MISSING() << "BRINDLECOT_TEST_NATS_URL not set";
    auto s = bc::testing::nats::NatsServer::Create();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    LogCapture::Get().Reset();
    SetLogSink(&LogCapture::Sink);
  }
  void TearDown() override { SetLogSink(nullptr); }

  Config Cfg() {
    Config c;
    c.nats_urls = {server_->url()};
    c.buffer_path = dir_.File("publisher.db");
    c.reconnect_wait = 50ms;
    return c;
  }

  std::unique_ptr<Publisher> MustNew(Config c) {
    auto p = Publisher::New(Context::Background(), std::move(c));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // The entries left in the publisher's buffer (the publisher closed).
  std::vector<DiskBuffer::Entry> Leftover() {
    auto b = DiskBuffer::Open(Context::Background(), dir_.File("publisher.db"), 0);
    EXPECT_TRUE(b) << b.error().Message();
    if (!b) return {};
    auto all = (*b)->ReadBatch(1'000'000);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<DiskBuffer::Entry>{};
  }

  LogCapture& log() { return LogCapture::Get(); }

  TempDir dir_;
  std::unique_ptr<bc::testing::nats::NatsServer> server_;
};

constexpr const char* kStream = "BRINDLECOT_METRICS";

TEST_F(PublisherTest, DeclaresStreamAndPublishesOneMessagePerPoint) {
  ASSERT_TRUE(server_->Start());
  auto pub = MustNew(Cfg());
  ASSERT_TRUE(log().Wait("[publisher] NATS connected")) << log().All();

  Peer peer(server_->url());
  auto si = peer.Info(kStream);
  ASSERT_TRUE(si);
  const jsStreamConfig& c = *si->Config;
  ASSERT_EQ(c.SubjectsLen, 1);
  EXPECT_STREQ(c.Subjects[0], "brindlecot.metrics.>");
  EXPECT_EQ(c.Storage, js_FileStorage);
  EXPECT_EQ(c.Retention, js_LimitsPolicy);
  EXPECT_EQ(c.Discard, js_DiscardOld);
  EXPECT_EQ(c.MaxAge, 7LL * 24 * 3600 * 1'000'000'000);
  EXPECT_EQ(c.MaxBytes, 5'368'709'120);
  EXPECT_EQ(c.MaxMsgs, 10'000'000);
  EXPECT_EQ(c.Replicas, 1);
  EXPECT_EQ(c.Duplicates, 120LL * 1'000'000'000);

  MetricPoint with_channels = Point("s-1", 1);
  with_channels.channels = {{"rtt_max", 3.5}, {"loss", 0}};
  MetricPoint no_sensor = Point("", 2);
  ASSERT_TRUE(pub->Publish(Context::Background(), std::vector{with_channels, no_sensor}));
  // The same point again (as after a lost acknowledgement): acknowledged as a
  // duplicate and not stored a second time.
  ASSERT_TRUE(pub->Publish(Context::Background(), with_channels));
  // Publishing does not wait for the stream; the test does.
  pub->WaitForAcks(std::chrono::seconds(30));

  auto msgs = peer.All(kStream);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].subject, "brindlecot.metrics.s-1");
  EXPECT_EQ(msgs[0].data, *models::MarshalPoint(with_channels));
  EXPECT_EQ(msgs[0].msg_id, MessageID(with_channels));
  EXPECT_EQ(msgs[1].subject, "brindlecot.metrics.unknown");
  EXPECT_EQ(nlohmann::json::parse(msgs[1].data).count("channels"), 0u);
  EXPECT_EQ(msgs[1].msg_id, MessageID(no_sensor));

  auto bad = Point("s-1", 3);
  bad.value = std::numeric_limits<double>::quiet_NaN();
  auto st = pub->Publish(Context::Background(), std::vector{bad, Point("s-1", 4)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "publisher: marshal batch: json: unsupported value: NaN");
  EXPECT_EQ(peer.Count(kStream), 2u);
  ASSERT_TRUE(pub->Close());
  EXPECT_TRUE(Leftover().empty());
}

TEST_F(PublisherTest, ExistingStreamIsUsedUnchanged) {
  ASSERT_TRUE(server_->Start());
  {
    Peer peer(server_->url());
    ASSERT_EQ(peer.AddStream(kStream), NATS_OK);
  }
  auto pub = MustNew(Cfg());
  ASSERT_TRUE(log().Wait("[publisher] NATS connected")) << log().All();
  ASSERT_TRUE(pub->Publish(Context::Background(), Point("s", 1)));
  pub->WaitForAcks(30s);
  Peer peer(server_->url());
  auto si = peer.Info(kStream);
  ASSERT_TRUE(si);
  EXPECT_EQ(si->Config->MaxAge, 0);
  EXPECT_EQ(si->Config->MaxMsgs, -1);
  EXPECT_EQ(si->Config->MaxBytes, -1);
  EXPECT_EQ(si->State.Msgs, 1u);
  EXPECT_EQ(log().Count("NATS connect failed"), 0u) << log().All();
}

// The road through an outage: points published while NATS is up go straight
// to the stream, points of the outage go to the disk buffer, and the replay
// after the server is back delivers every point exactly once, in order per
// sensor.
TEST_F(PublisherTest, OutageIsBufferedAndReplayedInOrder) {
  ASSERT_TRUE(server_->Start());
  auto pub = MustNew(Cfg());
  ASSERT_TRUE(log().Wait("[publisher] NATS connected")) << log().All();

  const std::vector<std::string> sensors = {"a", "b"};
  std::map<std::string, std::vector<MetricPoint>> sent;
  int clock = 0;
  auto publish = [&](int rounds, std::chrono::milliseconds ack_wait) {
    for (int r = 0; r < rounds; ++r) {
      for (const auto& s : sensors) {
        MetricPoint p = Point(s, ++clock);
        auto [ctx, cancel] = WithTimeout(Context::Background(), ack_wait);
        auto st = pub->Publish(ctx, p);
        cancel();
        ASSERT_TRUE(st) << st.error().Message();
        sent[s].push_back(p);
      }
    }
  };
  publish(3, 5s);
  pub->WaitForAcks(30s);
  Peer before(server_->url());
  EXPECT_EQ(before.Count(kStream), 6u);

  server_->Stop();
  // Published before the publisher has noticed: the acknowledgement cannot
  // come, so the point is buffered, and may also reach the stream from the
  // client's own send buffer once it reconnects.
  publish(1, 300ms);
  ASSERT_TRUE(log().Wait("[publisher] NATS disconnected, reconnecting...")) << log().All();
  publish(4, 5s);

  ASSERT_TRUE(server_->Start());
  Peer peer(server_->url());
  const uint64_t total = 2 * (3 + 1 + 4);
  ASSERT_TRUE(peer.WaitCount(kStream, total)) << peer.Count(kStream) << "\n" << log().All();
  ASSERT_TRUE(pub->Close());

  auto msgs = peer.All(kStream);
  ASSERT_EQ(msgs.size(), total) << log().All();
  std::map<std::string, std::vector<MetricPoint>> got;
  for (const auto& m : msgs) {
    auto p = models::ParseMetricPoint(m.data);
    ASSERT_TRUE(p) << m.data;
    EXPECT_EQ(m.subject, "brindlecot.metrics." + p->sensor_id);
    EXPECT_EQ(m.msg_id, MessageID(*p));
    got[p->sensor_id].push_back(*p);
  }
  for (const auto& s : sensors) {
    ASSERT_EQ(got[s].size(), sent[s].size()) << s;
    for (size_t i = 0; i < sent[s].size(); ++i) {
      const auto& want = sent[s][i];
      const auto& have = got[s][i];
      EXPECT_TRUE(have.timestamp.Equal(want.timestamp)) << s << " #" << i;
      EXPECT_EQ(have.value, want.value) << s << " #" << i;
      EXPECT_EQ(have.unit, "ms") << s << " #" << i;
      EXPECT_EQ(have.status, "ok");
      EXPECT_EQ(have.message, "connected");
      // Points of the outage come back from the buffer without a target.
      if (i >= 4) {
        EXPECT_EQ(have.target, "") << s << " #" << i;
      }
      if (i < 3) {
        EXPECT_EQ(have.target, want.target) << s << " #" << i;
      }
    }
  }
  EXPECT_TRUE(Leftover().empty());
}

TEST_F(PublisherTest, AgentStartedWhileNatsIsDownReplaysEverythingOldestFirst) {
  auto pub = MustNew(Cfg());
  ASSERT_TRUE(log().Wait("[publisher] NATS connect failed: nats connect " + server_->url() + ": "))
      << log().All();
  EXPECT_TRUE(log().Wait("; retrying in 50ms")) << log().All();

  constexpr int kPoints = 250;
  for (int i = 0; i < kPoints; ++i) {
    ASSERT_TRUE(pub->Publish(Context::Background(), Point(i % 2 ? "odd" : "even", i)));
  }
  ASSERT_TRUE(server_->Start());
  Peer peer(server_->url());
  ASSERT_TRUE(peer.WaitCount(kStream, kPoints)) << peer.Count(kStream) << "\n" << log().All();
  ASSERT_TRUE(pub->Close());

  auto msgs = peer.All(kStream);
  ASSERT_EQ(msgs.size(), size_t{kPoints});
  for (int i = 0; i < kPoints; ++i) {
    auto p = models::ParseMetricPoint(msgs[static_cast<size_t>(i)].data);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value, i);
  }
  EXPECT_EQ(log().Count("flush"), 0u) << log().All();
  EXPECT_TRUE(Leftover().empty());
}

// Points published from several check tasks while the first connect
// happens: each is published or buffered, and a point buffered by a call
// that began before the connect is replayed by that connect, not left in
// the buffer until some later reconnect.
TEST_F(PublisherTest, PointsPublishedAcrossTheFirstConnectAllArrive) {
  ASSERT_TRUE(server_->Start());
  Config c = Cfg();
  c.reconnect_wait = 1h;  // no second connect comes to the rescue
  auto pub = MustNew(c);
  ASSERT_TRUE(pub);

  constexpr int kTasks = 4;
  constexpr int kAfterConnect = 20;  // points per task once connected
  std::atomic<bool> connected{false};
  std::atomic<int> failed{0};
  std::vector<int> sent(kTasks, 0);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      const std::string sensor = "task-" + std::to_string(t);
      for (int after = 0; after < kAfterConnect;) {
        if (connected.load()) ++after;
        if (!pub->Publish(Context::Background(), Point(sensor, sent[t]++))) failed.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(log().Wait("[publisher] NATS connected")) << log().All();
  connected = true;
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failed.load(), 0);

  int total = 0;
  for (int n : sent) total += n;
  Peer peer(server_->url());
  EXPECT_TRUE(peer.WaitCount(kStream, static_cast<uint64_t>(total), 10s))
      << peer.Count(kStream) << " of " << total << "\n" << log().All();
  EXPECT_EQ(peer.Count(kStream), static_cast<uint64_t>(total));
  ASSERT_TRUE(pub->Close());
  EXPECT_TRUE(Leftover().empty());
  EXPECT_EQ(log().Count("NATS connected"), 1u) << log().All();
}

// A point whose publish reached the stream but whose acknowledgement was
// lost sits in the buffer as well; its replay is dropped by the stream.
TEST_F(PublisherTest, ReplayOfAPointAlreadyStoredIsDropped) {
  ASSERT_TRUE(server_->Start());
  {
    auto pub = MustNew(Cfg());  // declares the stream
    ASSERT_TRUE(log().Wait("[publisher] NATS connected")) << log().All();
    ASSERT_TRUE(pub->Close());
  }
  MetricPoint sent = Point("s", 1);
  Peer peer(server_->url());
  {
    std::string payload = *models::MarshalPoint(sent);
    std::string id = MessageID(sent);
    jsPubOptions o;
    jsPubOptions_Init(&o);
    o.MsgId = id.c_str();
    ASSERT_EQ(js_Publish(nullptr, peer.js(), "brindlecot.metrics.s", payload.data(),
                         static_cast<int>(payload.size()), &o, nullptr),
              NATS_OK);
    auto b = DiskBuffer::Open(Context::Background(), dir_.File("publisher.db"), 0);
    ASSERT_TRUE(b);
    ASSERT_TRUE((*b)->Write(MessageFromPoint(sent)));
    ASSERT_TRUE((*b)->Write(MessageFromPoint(Point("s", 2))));
  }
  log().Reset();
  auto pub = MustNew(Cfg());
  ASSERT_TRUE(peer.WaitCount(kStream, 2)) << log().All();
  ASSERT_TRUE(pub->Close());
  auto msgs = peer.All(kStream);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].msg_id, MessageID(sent));
  EXPECT_EQ(msgs[1].msg_id, MessageID(Point("s", 2)));
  EXPECT_TRUE(Leftover().empty());
}

TEST_F(PublisherTest, ReplayStopsAtTheFirstFailedPublish) {
  ASSERT_TRUE(server_->Start());
  {
    // A stream that takes four messages and refuses the fifth.
    Peer peer(server_->url());
    ASSERT_EQ(peer.AddStream(kStream, 4, js_DiscardNew), NATS_OK);
  }
  {
    auto b = DiskBuffer::Open(Context::Background(), dir_.File("publisher.db"), 0);
    ASSERT_TRUE(b);
    for (int i = 1; i <= 7; ++i) ASSERT_TRUE((*b)->Write(MessageFromPoint(Point("s", i))));
  }
  auto pub = MustNew(Cfg());
  ASSERT_TRUE(log().Wait("[publisher] flush: publish failed at msg 4: ")) << log().All();
  ASSERT_TRUE(pub->Close());
  auto left = Leftover();
  ASSERT_EQ(left.size(), 3u);
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].key, i + 5);
    EXPECT_EQ(left[i].msg.value, static_cast<double>(i + 5));
  }
  Peer peer(server_->url());
  EXPECT_EQ(peer.Count(kStream), 4u);
}

// A publish can fail while the connection stays up (here: the stream is
// gone for a moment). The point waits in the buffer for the next connect,
// while the watches of the connection in between replay nothing.
TEST_F(PublisherTest, PointsBufferedWhileConnectedWaitForTheNextConnect) {
  ASSERT_TRUE(server_->Start());
  auto pub = MustNew(Cfg());
  ASSERT_TRUE(log().Wait("[publisher] NATS connected")) << log().All();
  Peer peer(server_->url());
  ASSERT_EQ(js_DeleteStream(peer.js(), kStream, nullptr, nullptr), NATS_OK);

  const MetricPoint buffered = Point("a", 1);
  ASSERT_TRUE(pub->Publish(Context::Background(), buffered));
  ASSERT_TRUE(log().Wait("[publisher] NATS batch publish failed, buffering: ")) << log().All();

  // The stream comes back; the connection never went away. A new point goes
  // straight out, the buffered one stays through many watches (a slow
  // machine sees fewer of them, which can only hide a replay, never fake
  // one).
  ASSERT_EQ(peer.AddStream(kStream), NATS_OK);
  const MetricPoint direct = Point("a", 2);
  ASSERT_TRUE(pub->Publish(Context::Background(), direct));
  ASSERT_TRUE(peer.WaitCount(kStream, 1, 10s)) << log().All();
  std::this_thread::sleep_for(Cfg().reconnect_wait * 20);
  EXPECT_EQ(peer.Count(kStream), 1u) << log().All();

  // The next connect replays it.
  server_->Stop();
  ASSERT_TRUE(log().Wait("[publisher] NATS disconnected, reconnecting...")) << log().All();
  ASSERT_TRUE(server_->Start());
  Peer after(server_->url());
  ASSERT_TRUE(after.WaitCount(kStream, 2)) << log().All();
  ASSERT_TRUE(pub->Close());
  auto msgs = after.All(kStream);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].msg_id, MessageID(direct));
  EXPECT_EQ(msgs[1].msg_id, MessageID(buffered));
  EXPECT_TRUE(Leftover().empty());
}

TEST_F(PublisherTest, CloseBeforeAnyConnection) {
  Config c = Cfg();
  c.nats_urls = {"nats://agent:s3cret@127.0.0.1:" + std::to_string(server_->port())};
  auto pub = MustNew(c);
  ASSERT_TRUE(log().Wait("[publisher] NATS connect failed")) << log().All();
  EXPECT_EQ(log().All().find("s3cret"), std::string::npos) << log().All();

  // Not connected: points go to the buffer; one that cannot be encoded
  // fails with the buffer's error and stops the list.
  auto bad = Point("s", 2);
  bad.value = std::numeric_limits<double>::infinity();
  auto st = pub->Publish(Context::Background(), std::vector{Point("s", 1), bad, Point("s", 3)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "buffer marshal: json: unsupported value: +Inf");

  ASSERT_TRUE(pub->Close());
  ASSERT_TRUE(pub->Close());
  auto after = pub->Publish(Context::Background(), Point("s", 4));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(storefile::ErrClosed()));
  auto left = Leftover();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].msg.value, 1);
}

TEST_F(PublisherTest, BufferThatCannotBeOpened) {
  Config c = Cfg();
  c.buffer_path = dir_.File("missing/publisher.db");
  auto pub = Publisher::New(Context::Background(), c);
  ASSERT_FALSE(pub);
  EXPECT_TRUE(pub.error().Message().starts_with("publisher: open buffer: buffer open " +
                                                c.buffer_path + ": "))
      << pub.error().Message();
}

}  // namespace
}  // namespace bc::publisher
