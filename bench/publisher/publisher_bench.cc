// Throughput of the agent's metric road.
//
//   publisher_bench [--quick]
//
// NATS: uses BRINDLECOT_BENCH_NATS_URL when set, else starts a nats-server
// of its own on a free loopback port. Buffer files go to a fresh directory
// under the system's temporary directory (TMPDIR).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "base/strings.h"
#include "models/point_json.h"
#include "publisher/disk_buffer.h"
#include "publisher/publisher.h"
#include "storefile/store_file.h"
#include "testing/nats_server.h"

namespace bc::publisher {
namespace {

using Clock = std::chrono::steady_clock;
using models::MetricPoint;

MetricPoint Point(int i) {
  MetricPoint p;
  p.sensor_id = fmt::format("3f0c4d2e-8a4b-4c1e-9d7a-{:012d}", i % 500);
  p.plugin = "http";
  p.target = "https://service.example.test/health";
  p.value = 12.5 + i % 100;
  p.unit = "ms";
  p.status = "ok";
  p.message = "HTTP 200";
  p.channels = {{"status_code", 200}, {"bytes", 1532}};
  p.timestamp = Time::FromUnixNano(1'714'557'600'000'000'000 + int64_t{i} * 1000);
  return p;
}

void Report(const char* what, long n, Clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  std::printf("%-52s %8ld in %7.3f s = %10.0f /s  (%.1f us each)\n", what, n, s, n / s,
              s * 1e6 / n);
  std::fflush(stdout);
}

struct Nats {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ~Nats() {
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) natsConnection_Destroy(nc);
  }
};

bool AddStream(jsCtx* js, const std::string& name, const std::string& subject) {
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = name.c_str();
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Duplicates = 120'000'000'000;
  jsStreamInfo* si = nullptr;
  natsStatus s = js_AddStream(&si, js, &sc, nullptr, nullptr);
  if (si != nullptr) jsStreamInfo_Destroy(si);
  return s == NATS_OK;
}

void RawNats(const std::string& url, int n_sync, int n_async) {
  Nats c;
  if (natsConnection_ConnectTo(&c.nc, url.c_str()) != NATS_OK) {
    std::printf("nats: cannot connect to %s\n", url.c_str());
    return;
  }
  jsOptions o;
  jsOptions_Init(&o);
  o.PublishAsync.MaxPending = 4096;
  natsConnection_JetStream(&c.js, c.nc, &o);
  std::string stream = fmt::format("BENCH_RAW_{}", ::getpid());
  std::string prefix = fmt::format("benchraw{}.metrics", ::getpid());
  if (!AddStream(c.js, stream, prefix + ".>")) {
    std::printf("nats: cannot add stream\n");
    return;
  }
  std::vector<std::string> payloads;
  std::vector<std::string> subjects, ids;
  int n = std::max(n_sync, n_async);
  for (int i = 0; i < n; ++i) {
    auto p = Point(i);
    payloads.push_back(*models::MarshalPoint(p));
    subjects.push_back(MetricSubject(prefix, p.sensor_id));
    ids.push_back(MessageID(p) + "-raw");
  }
  std::printf("payload size: %zu bytes\n", payloads[0].size());

  // Warm-up: the stream's first messages create its files.
  for (int i = 0; i < 200; ++i) {
    const auto& d = payloads[static_cast<size_t>(i)];
    js_Publish(nullptr, c.js, subjects[static_cast<size_t>(i)].c_str(), d.data(),
               static_cast<int>(d.size()), nullptr, nullptr);
  }
  js_PurgeStream(c.js, stream.c_str(), nullptr, nullptr);

  auto t0 = Clock::now();
  for (int i = 0; i < n_sync; ++i) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = ids[static_cast<size_t>(i)].c_str();
    const auto& d = payloads[static_cast<size_t>(i)];
    if (js_Publish(nullptr, c.js, subjects[static_cast<size_t>(i)].c_str(), d.data(),
                   static_cast<int>(d.size()), &po, nullptr) != NATS_OK) {
      std::printf("js_Publish failed at %d\n", i);
      return;
    }
  }
  Report("nats js_Publish (sync, one thread, msg id)", n_sync, Clock::now() - t0);

  js_PurgeStream(c.js, stream.c_str(), nullptr, nullptr);
  t0 = Clock::now();
  for (int i = 0; i < n_async; ++i) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    std::string id = ids[static_cast<size_t>(i)] + "a";
    po.MsgId = id.c_str();
    const auto& d = payloads[static_cast<size_t>(i)];
    if (js_PublishAsync(c.js, subjects[static_cast<size_t>(i)].c_str(), d.data(),
                        static_cast<int>(d.size()), &po) != NATS_OK) {
      std::printf("js_PublishAsync failed at %d\n", i);
      return;
    }
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60'000;
  natsStatus s = js_PublishAsyncComplete(c.js, &po);
  Report("nats js_PublishAsync (pending window 4096, msg id)", n_async, Clock::now() - t0);
  if (s != NATS_OK) std::printf("  (js_PublishAsyncComplete: %s)\n", natsStatus_GetText(s));
  js_DeleteStream(c.js, stream.c_str(), nullptr, nullptr);
}

void ThroughPublisher(const std::string& url, const std::string& dir, int n_one, int n_many,
                      int threads) {
  Config cfg;
  cfg.nats_urls = {url};
  cfg.stream_name = fmt::format("BENCH_PUB_{}", ::getpid());
  cfg.subject_prefix = fmt::format("benchpub{}.metrics", ::getpid());
  cfg.buffer_path = dir + "/publisher.db";
  cfg.reconnect_wait = std::chrono::milliseconds(20);
  auto pub = Publisher::New(Context::Background(), cfg);
  if (!pub) {
    std::printf("publisher: %s\n", pub.error().Message().c_str());
    return;
  }
  // Wait for the first connect: a publish that is not buffered.
  {
    Nats c;
    natsConnection_ConnectTo(&c.nc, url.c_str());
    natsConnection_JetStream(&c.js, c.nc, nullptr);
    for (int i = 0; i < 500; ++i) {
      jsStreamInfo* si = nullptr;
      if (js_GetStreamInfo(&si, c.js, cfg.stream_name.c_str(), nullptr, nullptr) == NATS_OK) {
        jsStreamInfo_Destroy(si);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<MetricPoint> points;
  for (int i = 0; i < n_one + n_many; ++i) points.push_back(Point(i));

  auto t0 = Clock::now();
  for (int i = 0; i < n_one; ++i) {
    if (auto st = (*pub)->Publish(Context::Background(), points[static_cast<size_t>(i)]); !st) {
      std::printf("publish: %s\n", st.error().Message().c_str());
      return;
    }
  }
  Report("Publisher.Publish (one thread)", n_one, Clock::now() - t0);

  std::atomic<int> next{n_one};
  std::vector<std::thread> ts;
  t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n_one + n_many;) {
        (void)(*pub)->Publish(Context::Background(), points[static_cast<size_t>(i)]);
      }
    });
  }
  for (auto& t : ts) t.join();
  Report(fmt::format("Publisher.Publish ({} threads)", threads).c_str(), n_many,
         Clock::now() - t0);
  (void)(*pub)->Close();

  Nats c;
  natsConnection_ConnectTo(&c.nc, url.c_str());
  natsConnection_JetStream(&c.js, c.nc, nullptr);
  js_DeleteStream(c.js, cfg.stream_name.c_str(), nullptr, nullptr);
}

// Fills the buffer file with `bytes` of values in one transaction (as a
// long outage would, without paying one commit per entry).
void Prefill(const std::string& path, int64_t bytes) {
  auto f = storefile::StoreFile::Open(Context::Background(), path, {size_t{1} << 30, 4});
  auto dbi = (*f)->OpenDB(DiskBuffer::kBucket);
  auto seqs = (*f)->OpenDB("sequences");
  auto txn = storefile::Txn::Begin((*f)->env(), true);
  uint64_t k = 0;
  for (int64_t total = 0; total < bytes;) {
    std::string v = *EncodeMessage(MessageFromPoint(Point(static_cast<int>(k))));
    std::string key = storefile::EncodeKey(++k);
    MDB_val kv = storefile::Val(key), vv = storefile::Val(v);
    mdb_put(txn->get(), *dbi, &kv, &vv, MDB_APPEND);
    total += static_cast<int64_t>(v.size());
  }
  std::string name = DiskBuffer::kBucket, seq = storefile::EncodeKey(k);
  MDB_val sk = storefile::Val(name), sv = storefile::Val(seq);
  mdb_put(txn->get(), *seqs, &sk, &sv, 0);
  (void)txn->Commit();
}

void Buffer(const std::string& dir, int n_write, int n_full) {
  std::vector<MetricMessage> msgs;
  for (int i = 0; i < n_write; ++i) msgs.push_back(MessageFromPoint(Point(i)));
  std::printf("buffer record size: %zu bytes\n", EncodeMessage(msgs[0])->size());
  {
    auto b = DiskBuffer::Open(Context::Background(), dir + "/empty.db", kDefaultMaxBufferBytes);
    auto t0 = Clock::now();
    for (const auto& m : msgs) (void)(*b)->Write(m);
    Report("DiskBuffer.Write (near-empty buffer, one commit each)", n_write, Clock::now() - t0);

    std::vector<std::thread> ts;
    std::atomic<int> next{0};
    t0 = Clock::now();
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < n_write;) (void)(*b)->Write(msgs[static_cast<size_t>(i)]);
      });
    }
    for (auto& t : ts) t.join();
    Report("DiskBuffer.Write (8 threads)", n_write, Clock::now() - t0);

    long replayed = 0;
    t0 = Clock::now();
    for (;;) {
      auto batch = (*b)->ReadBatch(kDefaultFlushBatchSize);
      if (!batch || batch->empty()) break;
      std::vector<uint64_t> keys;
      for (const auto& e : *batch) {
        (void)models::MarshalPoint(PointFromMessage(e.msg));
        keys.push_back(e.key);
      }
      (void)(*b)->Delete(keys);
      replayed += static_cast<long>(keys.size());
    }
    Report("replay read+decode+delete (batches of 100)", replayed, Clock::now() - t0);
  }
  for (int64_t mib : {10, 50, 100}) {
    std::string path = fmt::format("{}/full{}.db", dir, mib);
    Prefill(path, mib << 20);
    auto b = DiskBuffer::Open(Context::Background(), path, kDefaultMaxBufferBytes);
    auto t0 = Clock::now();
    for (int i = 0; i < n_full; ++i) (void)(*b)->Write(msgs[static_cast<size_t>(i)]);
    Report(fmt::format("DiskBuffer.Write with {} MiB stored (cap 100 MiB)", mib).c_str(), n_full,
           Clock::now() - t0);
  }
}

// A replay after a connect: the buffer holds `n` entries when the publisher
// starts; time until the stream holds them all.
void ReplayThroughNats(const std::string& url, const std::string& dir, int n) {
  Config cfg;
  cfg.nats_urls = {url};
  cfg.stream_name = fmt::format("BENCH_REPLAY_{}", ::getpid());
  cfg.subject_prefix = fmt::format("benchreplay{}.metrics", ::getpid());
  cfg.buffer_path = dir + "/replay.db";
  std::string v = *EncodeMessage(MessageFromPoint(Point(1)));
  Prefill(cfg.buffer_path, static_cast<int64_t>(v.size()) * n - 1);
  Nats c;
  natsConnection_ConnectTo(&c.nc, url.c_str());
  natsConnection_JetStream(&c.js, c.nc, nullptr);
  auto t0 = Clock::now();
  auto pub = Publisher::New(Context::Background(), cfg);
  if (!pub) return;
  uint64_t count = 0;
  while (Clock::now() - t0 < std::chrono::minutes(5)) {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, c.js, cfg.stream_name.c_str(), nullptr, nullptr) == NATS_OK) {
      count = si->State.Msgs;
      jsStreamInfo_Destroy(si);
    }
    if (count >= static_cast<uint64_t>(n)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Report("replay through Publisher after connect (buffer -> NATS)", static_cast<long>(count),
         Clock::now() - t0);
  (void)(*pub)->Close();
  js_DeleteStream(c.js, cfg.stream_name.c_str(), nullptr, nullptr);
}

int Main(int argc, char** argv) {
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  std::string url = Getenv("BRINDLECOT_BENCH_NATS_URL");
  std::unique_ptr<bc::testing::nats::NatsServer> own;
  if (url.empty()) {
    auto s = bc::testing::nats::NatsServer::Create();
    if (!s || !(*s)->Start()) {
      std::printf("cannot start nats-server\n");
      return 1;
    }
    own = std::move(*s);
    url = own->url();
  }
  std::string dir = (std::filesystem::temp_directory_path() / "bc-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::printf("nats: %s, buffer dir: %s\n", url.c_str(), dir.c_str());

  RawNats(url, quick ? 1000 : 5000, quick ? 20000 : 100000);
  ThroughPublisher(url, dir, quick ? 1000 : 5000, quick ? 4000 : 20000, 8);
  Buffer(dir, quick ? 200 : 1000, quick ? 20 : 100);
  ReplayThroughNats(url, dir, quick ? 2000 : 10000);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace bc::publisher

int main(int argc, char** argv) { return bc::publisher::Main(argc, argv); }
