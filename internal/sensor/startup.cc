#include "sensor/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/flags.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "db/db.h"
#include "gossip/gossip.h"
#include "publisher/publisher.h"
#include "sensor/buffer/offline_buffer.h"
#include "sensor/configsync/configsync.h"
#include "sensor/configsync/http_source.h"
#include "sensor/db_source.h"
#include "sensor/httpsink/sink.h"
#include "sensor/plugins/builtin.h"
#include "sensor/ratelimit/limiter.h"
#include "sensor/registry.h"
#include "sensor/scheduler.h"
#include "sensor/settings.h"

#ifndef BRINDLECOT_VERSION
#define BRINDLECOT_VERSION "dev"
#endif

namespace bc::sensorapp {
namespace {

[[noreturn]] void Fatal(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

// The NATS publisher and the legacy buffer as the scheduler sees them.
class PublisherPort final : public sensor::PointPublisher {
 public:
  explicit PublisherPort(publisher::Publisher& p) : p_(p) {}
  Status PublishBatch(const Context& ctx, const sensor::PointList& points) override {
    return p_.PublishBatch(ctx, points);
  }
  // Connected, a publish only hands the point to the NATS client.
  bool OnlyQueues() const override { return p_.Ready(); }

 private:
  publisher::Publisher& p_;
};

class BufferPort final : public sensor::PointBuffer {
 public:
  explicit BufferPort(buffer::OfflineBuffer& b) : b_(b) {}
  Status Write(const sensor::PointList& points) override { return b_.Write(points); }

 private:
  buffer::OfflineBuffer& b_;
};

}  // namespace

int Run(int argc, char** argv) {
  // Caught from the start, before any thread.
  StopSignals stop;

  sensor::RegisterAll(plugins::Builtin());

  bool version = false;
  FlagSet flags(argc > 0 ? argv[0] : "sensor");
  flags.Bool("version", &version, "print version and exit");
  if (auto status = flags.Parse(argc, argv)) return *status;
  if (version) {
    std::printf("brindlecot-sensor version %s\n", BRINDLECOT_VERSION);
    return 0;
  }

  const Env env = [](const char* name) { return Getenv(name); };
  auto settings = ReadSettings(env, HostName);
  if (!settings) Fatal(settings.error().Message());
  const Settings& s = *settings;

  auto [root, cancel_root] = WithCancel(Context::Background());

  // The first stop signal ends the root context at once, also while
  // start-up still waits (for the database, or for a buffer file that
  // another process holds): start-up then opens nothing more and the agent
  // shuts down as it would later.
  std::thread stopper([&stop, cancel = cancel_root] {
    const int sig = stop.Wait();
    Logf("sensor: received signal {}, shutting down gracefully", StopSignals::Name(sig));
    cancel();
  });

  std::unique_ptr<db::DB> store;
  std::unique_ptr<publisher::Publisher> pub;
  std::unique_ptr<buffer::OfflineBuffer> legacy;
  // Shutdown for a signal that came while start-up still ran.
  auto stopped_in_startup = [&] {
    stopper.join();
    LogLine("sensor: shutdown complete");
    if (pub) (void)pub->Close();
    if (legacy) (void)legacy->Close();
    if (store) store->Close();
    return 0;
  };
  // Says once that start-up waits for a buffer file another process holds.
  auto waiting_for = [](std::string path) {
    return [path = std::move(path)] {
      Logf("sensor: buffer {} is held by another process; waiting until it is released", path);
    };
  };

  if (!s.database_url.empty()) {
    Logf("sensor: connecting to database (sensor_id={} interval={}s)", s.sensor_id,
         s.poll_interval.count());
    auto opened = db::DB::New(root, s.database_url);
    if (!opened && root.Done()) return stopped_in_startup();
    if (!opened) Fatal("sensor: db connect: " + opened.error().Message());
    store = std::move(*opened);
    LogLine("sensor: database connection established");
  }

  sensor::Scheduler sched(store.get(), s.poll_interval);

  std::unique_ptr<ratelimit::Limiter> limiter;
  if (s.rate_limit) {
    limiter = std::make_unique<ratelimit::Limiter>(ratelimit::Config{});
    sched.SetLimiter(limiter.get());
    LogLine(
        "sensor: per-device rate limiter enabled (defaults: 10 checks/min, backoff 30s–10m, "
        "threshold 3)");
  }

  std::unique_ptr<PublisherPort> pub_port;
  std::unique_ptr<BufferPort> legacy_port;
  std::unique_ptr<httpsink::Sink> sink;
  switch (ChooseTransport(s)) {
    case Transport::kNATS: {
      publisher::Config pc;
      pc.nats_urls = SplitCommaList(s.nats_urls);
      pc.stream_name = "BRINDLECOT_METRICS";
      pc.subject_prefix = "brindlecot.metrics";
      pc.buffer_path = s.buffer_path;
      pc.on_buffer_held = waiting_for(s.buffer_path);
      auto made = publisher::Publisher::New(root, pc);
      if (!made && root.Done()) return stopped_in_startup();
      if (!made) Fatal("sensor: publisher init failed: " + made.error().Message());
      pub = std::move(*made);
      const std::string legacy_path = s.buffer_path + ".legacy";
      auto lb = buffer::OfflineBuffer::Open(root, legacy_path, waiting_for(legacy_path));
      if (!lb && root.Done()) return stopped_in_startup();
      if (!lb) {
        Logf("sensor: legacy buffer skipped: {}", lb.error().Message());
      } else {
        legacy = std::move(*lb);
        legacy_port = std::make_unique<BufferPort>(*legacy);
        sched.SetBuffer(legacy_port.get());
      }
      pub_port = std::make_unique<PublisherPort>(*pub);
      sched.SetPublisher(pub_port.get());
      Logf("sensor: NATS publisher configured (urls={} buffer={})", MaskURL(s.nats_urls),
           s.buffer_path);
      break;
    }
    case Transport::kHTTP: {
      sink = httpsink::Sink::New(TrimTrailingSlashes(s.control_url), s.control_api_key,
                                 std::chrono::seconds(15));
      sched.SetSink([sk = sink.get()](const Context& ctx, const sensor::PointList& points) {
        return sk->Publish(ctx, points);
      });
      Logf("sensor: distributed HTTP metric delivery to {}/api/metrics", MaskURL(s.control_url));
      break;
    }
    case Transport::kDatabase:
      // The scheduler writes through the store handle it already holds.
      LogLine("sensor: single-box direct-DB metric delivery");
      break;
    case Transport::kNone:
      Fatal(kNoTransportMessage);
  }

  std::unique_ptr<configsync::Source> source;
  std::unique_ptr<configsync::ConfigSync> sync;
  std::thread sync_thread;
  switch (ChooseCheckSource(s)) {
    case CheckSource::kHTTP: {
      std::string node_id = s.sensor_node_id;
      if (node_id.empty()) {
        node_id = NewUUID();
        Logf("sensor: SENSOR_NODE_ID unset — using an ephemeral node id {}; this probe will run "
             "only UNBOUND sensors. Set a stable SENSOR_NODE_ID to pin sensors to this probe.",
             node_id);
      }
      source = std::make_unique<configsync::HTTPSource>(TrimTrailingSlashes(s.control_url),
                                                        s.control_api_key, node_id);
      sync = std::make_unique<configsync::ConfigSync>(*source, sched);
      sync_thread = std::thread([sy = sync.get(), ctx = root] {
        RunGuarded("sensor: config sync", [&] { sy->Start(ctx); });
      });
      Logf("sensor: config sync started (distributed: control={} SENSOR_NODE_ID={} "
           "SENSOR_ID={})",
           MaskURL(s.control_url), node_id, s.sensor_id);
      break;
    }
    case CheckSource::kDatabase:
      source = std::make_unique<DBConfigSource>(*store, s.sensor_node_id);
      sync = std::make_unique<configsync::ConfigSync>(*source, sched);
      sync_thread = std::thread([sy = sync.get(), ctx = root] {
        RunGuarded("sensor: config sync", [&] { sy->Start(ctx); });
      });
      Logf("sensor: config sync started (single-box: direct DB, node={})",
           Quote(s.sensor_node_id));
      break;
    case CheckSource::kNone:
      LogLine(
          "sensor: WARNING — no config source (set DATABASE_URL for single-box, or "
          "CONTROL_URL+CONTROL_API_KEY for distributed). This sensor will run no checks until "
          "one is configured.");
      break;
  }

  std::unique_ptr<gossip::Gossip> node;
  std::thread gossip_thread;
  if (!s.gossip_addr.empty()) {
    gossip::Config gc;
    gc.node_id = s.sensor_id;
    gc.addr = s.gossip_addr;
    gc.role = "sensor";
    gc.seeds = s.gossip_seeds;
    node = gossip::New(gc);
    gossip_thread = std::thread([n = node.get(), ctx = root] {
      RunGuarded("sensor: gossip", [&] {
        if (auto st = n->Start(ctx); !st) Logf("sensor: gossip stopped: {}", st.error().Message());
      });
    });
    Logf("sensor: gossip node started (addr={} node={} seeds={})", s.gossip_addr, s.sensor_id,
         FormatList(s.gossip_seeds));
  }

  sched.Start(root);
  Logf("sensor: scheduler started (plugins: {})", FormatList(sensor::List()));

  stopper.join();  // the signal has ended the root context
  sched.Stop();
  // Both end promptly on the cancelled context; they use the pool below.
  if (sync_thread.joinable()) sync_thread.join();
  if (gossip_thread.joinable()) gossip_thread.join();
  LogLine("sensor: shutdown complete");

  if (pub) (void)pub->Close();
  if (legacy) (void)legacy->Close();
  if (store) store->Close();

  if (sched.Stats().stuck > 0) {
    // A given-up check is still inside its plugin; end without running
    // static destructors under its feet.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace bc::sensorapp
