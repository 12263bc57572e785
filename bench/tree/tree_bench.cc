// Benchmark: the tree read of one tenant with 1,000 groups and 10,000
// devices, and of a second tenant with twice as many of each: the assembly
// alone in memory, the two store reads, and the whole GET /api/v2/tree
// request through the route table, guard and handler, with the server's
// CPU time per request (the database runs in other processes). The two
// sizes take turns call by call, so that a shared machine's load falls on
// both alike, and each figure of the larger one is printed against the
// smaller: doubling the work may cost at most 2.2 times as much. Then both
// routes of the first tenant under 64 concurrent callers of the route table
// (no network): the tree, and GET /api/v2/devices of a tenant with 1,000
// devices; requests per second and p50/p99 latency.
//
// Usage: tree_bench [groups] [devices] [runs] [list requests]
// Needs BRINDLECOT_TEST_DATABASE_URL; the run creates its own database in
// that cluster and drops it again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "common/migrated_db.h"
#include "control/auth/tokens.h"
#include "control/inventory/tree.h"
#include "control/server.h"
#include "control/startup.h"
#include "db/devices.h"
#include "db/groups.h"
#include "db/testing/testdb.h"

using namespace bc;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "tree_bench: %s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

struct Figures {
  double median = 0, p95 = 0, min = 0;
  double cpu = 0;  // CPU time per run: the process's mean, or the thread's median in turns
};

double ProcessCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs `fn` `runs` times after two warm-up runs; milliseconds per run.
Figures Measure(int runs, const std::function<void()>& fn) {
  for (int i = 0; i < 2; ++i) fn();
  std::vector<double> ms;
  double cpu0 = ProcessCPUms();
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double cpu = (ProcessCPUms() - cpu0) / runs;
  std::sort(ms.begin(), ms.end());
  return Figures{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms[0], cpu};
}

void Print(const char* what, const Figures& f) {
  std::printf("%-44s median %8.2f ms   p95 %8.2f ms   min %8.2f ms   cpu %6.2f ms\n", what,
              f.median, f.p95, f.min, f.cpu);
}

struct LoadFigures {
  double rps = 0, p50 = 0, p99 = 0, cpu = 0;  // cpu: ms per request
};

// `callers` threads each run `fn` until `total` calls are done in all;
// requests per second and p50/p99 of the calls in milliseconds.
LoadFigures Load(const char* what, int callers, int total, const std::function<void()>& fn) {
  std::atomic<int> next{0};
  std::vector<std::vector<double>> lat(callers);
  auto start = Clock::now();
  double cpu0 = ProcessCPUms();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      while (next.fetch_add(1) < total) {
        auto t0 = Clock::now();
        fn();
        lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = ProcessCPUms() - cpu0;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadFigures f{all.size() / secs, all[all.size() / 2],
                all[std::min(all.size() - 1, all.size() * 99 / 100)], cpu / all.size()};
  std::printf("%-44s %d callers: %8.0f req/s   p50 %8.2f ms   p99 %8.2f ms   cpu %6.2f ms/req\n",
              what, callers, f.rps, f.p50, f.p99, f.cpu);
  return f;
}


double ThreadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs each of `fns` `runs` times after two warm-up calls each, the
// functions taking turns call by call; the figures of each, with the CPU
// time as the median of this thread's time per call.
std::vector<Figures> MeasureInTurns(int runs, const std::vector<std::function<void()>>& fns) {
  for (int i = 0; i < 2; ++i) {
    for (const auto& fn : fns) fn();
  }
  std::vector<std::vector<double>> ms(fns.size()), cpu(fns.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < fns.size(); ++k) {
      const double cpu0 = ThreadCPUms();
      auto start = Clock::now();
      fns[k]();
      ms[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      cpu[k].push_back(ThreadCPUms() - cpu0);
    }
  }
  std::vector<Figures> out;
  for (size_t k = 0; k < fns.size(); ++k) {
    std::sort(ms[k].begin(), ms[k].end());
    std::sort(cpu[k].begin(), cpu[k].end());
    const auto& m = ms[k];
    out.push_back(Figures{m[m.size() / 2], m[std::min(m.size() - 1, m.size() * 95 / 100)], m[0],
                          cpu[k][cpu[k].size() / 2]});
  }
  return out;
}

// A figure of twice the work against the same figure of the first.
void PrintGrowth(const char* what, const Figures& small, const Figures& large) {
  std::printf("%-44s 2x the work: wall %.2fx, cpu %.2fx (goal at most 2.2x)\n", what,
              large.median / small.median, large.cpu / small.cpu);
}

// One tenant's tree in the store, and the two lists it is built from.
struct Tenant {
  std::string id;
  std::string token;
  std::vector<models::DeviceGroup> groups;
  std::vector<models::Device> devices;
};

// A random tree: each group hangs under a random earlier group, or is one
// of about 1% roots; depth grows with the logarithm of the count. Devices in
// bulk: 90% filed in a random group, with a spread of statuses.
void Populate(db::DB& store, const Context& ctx, const std::string& tenant, int n_groups,
              int n_devices, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> groups;
  for (int i = 0; i < n_groups; ++i) {
    std::optional<std::string> parent;
    if (!groups.empty() && rng() % 100 != 0) parent = groups[rng() % groups.size()];
    auto id = db::GroupCreate(store, ctx, tenant, "group " + std::to_string(rng() % 100000),
                              std::nullopt, parent, RawJson{}, std::nullopt, std::nullopt,
                              std::nullopt);
    if (!id) Die("create group", id.error());
    groups.push_back(*id);
  }
  auto filled = store.pool().Query(ctx, R"(
INSERT INTO devices (tenant_id, name, address, status, group_id)
SELECT $1::uuid, 'dev ' || i, '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256),
       (ARRAY['up','up','up','up','up','warning','down','paused','unknown'])[1 + i % 9],
       CASE WHEN i % 10 = 0 THEN NULL
            ELSE ($2::uuid[])[1 + (hashtext(i::text) & 2147483647) % array_length($2::uuid[], 1)]
       END
FROM generate_series(1, $3::int) AS i)",
                                    db::Params(tenant, groups, n_devices));
  if (!filled) Die("create devices", filled.error());
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the server process sets it.
  control::TuneAllocator();
  const int n_groups = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int n_devices = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 50;
  const int list_requests = argc > 4 ? std::atoi(argv[4]) : 20000;
  db::testing::TestDatabase tdb;
  if (!tdb.ok()) {
    std::fprintf(stderr, "tree_bench: %s\n", tdb.skip_reason().c_str());
    return 2;
  }
  auto ctx = Context::Background();
  auto migrated = bench::OpenMigrated(ctx, tdb);
  if (!migrated) Die("database", migrated.error());
  auto store = std::move(migrated->store);
  auto double_rows = store->pool().Query(
      ctx, "INSERT INTO tenants (name, slug) VALUES ('double', 'tree-bench-double') RETURNING id::text");
  if (!double_rows) Die("tenant", double_rows.error());

  const std::string jwt_secret = "tree-bench-jwt-secret-0123456789abcdef";
  // The default tenant with the given sizes, a second one with twice as many.
  Tenant trees[2];
  trees[0].id = migrated->tenant;
  trees[1].id = std::string(double_rows->Value(0, 0));
  for (int k = 0; k < 2; ++k) {
    Tenant& t = trees[k];
    Populate(*store, ctx, t.id, n_groups * (k + 1), n_devices * (k + 1), 42 + k);
    auto group_list = db::GroupList(*store, ctx, t.id);
    if (!group_list) Die("group list", group_list.error());
    auto device_list = db::DeviceList(*store, ctx, t.id);
    if (!device_list) Die("device list", device_list.error());
    t.groups = std::move(*group_list);
    t.devices = std::move(*device_list);
    auto token = control::GenerateToken("00000000-0000-4000-8000-00000000000" + std::to_string(k + 1),
                                        t.id, "viewer", control::kAccessTokenLifetime, jwt_secret);
    if (!token) Die("token", token.error());
    t.token = *token;
    std::printf("tree_bench: tenant %d: %zu groups, %zu devices\n", k + 1, t.groups.size(),
                t.devices.size());
  }
  std::printf("tree_bench: %d runs each\n", runs);
  const Tenant& tenant = trees[0];

  auto server = control::Server::New(store.get(), "tree-bench-control-secret-0123456789ab",
                                     jwt_secret);
  if (!server) Die("server", server.error());
  auto get = [&](const std::string& path, const std::string& bearer) {
    http::Request req;
    req.msg.method(boost::beast::http::verb::get);
    req.msg.target(path);
    req.msg.set(boost::beast::http::field::authorization, "Bearer " + bearer);
    req.path = req.raw_path = path;
    http::Response res;
    (*server)->router().Serve(req, res);
    if (res.status != 200) {
      std::fprintf(stderr, "tree_bench: %s: status %d: %s\n", path.c_str(), res.status,
                   res.body.c_str());
      std::exit(1);
    }
  };

  // Each figure of both tenants, the calls taking turns.
  size_t json_bytes = 0;
  auto in_turns = [&](const std::function<void(const Tenant&)>& fn) {
    return MeasureInTurns(runs, {[&] { fn(trees[0]); }, [&] { fn(trees[1]); }});
  };
  auto build = in_turns([](const Tenant& t) {
    auto tree = control::BuildTree(t.groups, t.devices);
    if (tree.empty()) std::exit(1);
  });
  auto build_json = in_turns([&](const Tenant& t) {
    auto tree = control::BuildTree(t.groups, t.devices);
    json_bytes = JsonArray(tree, [](JsonWriter& w, const control::TreeNode& n) {
                   control::WriteJson(w, n);
                 }).size();
  });
  auto builder_json = in_turns([&](const Tenant& t) {
    control::TreeBuilder b(t.groups);
    for (const auto& d : t.devices) b.AddDevice(d);
    JsonWriter w;
    b.WriteJson(w);
    if (w.str().size() < 2) std::exit(1);
  });
  auto tree = in_turns([&](const Tenant& t) { get("/api/v2/tree", t.token); });

  Print("BuildTree (in memory)", build[0]);
  Print("BuildTree + JSON (in memory)", build_json[0]);
  Print("TreeBuilder straight to JSON (in memory)", builder_json[0]);
  Print("GroupList (store read)", Measure(runs, [&] {
          if (!db::GroupList(*store, ctx, tenant.id)) std::exit(1);
        }));
  Print("DeviceList (store read)", Measure(runs, [&] {
          if (!db::DeviceList(*store, ctx, tenant.id)) std::exit(1);
        }));
  Print("  of which the procedure call alone", Measure(runs, [&] {
          if (!store->Call(ctx, "device-rall", tenant.id)) std::exit(1);
        }));
  Print("GET /api/v2/tree (route, guard, handler)", tree[0]);
  std::printf("\ntenant 2, twice the groups and devices:\n");
  Print("BuildTree (in memory)", build[1]);
  Print("BuildTree + JSON (in memory)", build_json[1]);
  Print("TreeBuilder straight to JSON (in memory)", builder_json[1]);
  Print("GET /api/v2/tree (route, guard, handler)", tree[1]);
  std::printf("tree answer of tenant 2: %zu bytes of JSON\n\n", json_bytes);
  PrintGrowth("BuildTree (in memory)", build[0], build[1]);
  PrintGrowth("BuildTree + JSON (in memory)", build_json[0], build_json[1]);
  PrintGrowth("TreeBuilder straight to JSON (in memory)", builder_json[0], builder_json[1]);
  PrintGrowth("GET /api/v2/tree (route, guard, handler)", tree[0], tree[1]);
  std::printf("\n");

  // A third tenant with 1,000 devices for the device list.
  auto small = store->pool().Query(
      ctx, "INSERT INTO tenants (name, slug) VALUES ('list', 'list-bench') RETURNING id::text");
  if (!small) Die("tenant", small.error());
  const std::string list_tenant(small->Value(0, 0));
  auto listed = store->pool().Query(ctx, R"(
INSERT INTO devices (tenant_id, name, address, status)
SELECT $1::uuid, 'dev ' || i, '10.9.' || (i / 256) || '.' || (i % 256), 'up'
FROM generate_series(1, 1000) AS i)",
                                    db::Params(list_tenant));
  if (!listed) Die("list devices", listed.error());
  auto list_token = control::GenerateToken("00000000-0000-4000-8000-000000000003", list_tenant,
                                           "viewer", control::kAccessTokenLifetime, jwt_secret);
  if (!list_token) Die("token", list_token.error());
  LoadFigures tree64 = Load("GET /api/v2/tree", 64, std::max(runs, 64) * 4,
                            [&] { get("/api/v2/tree", tenant.token); });
  LoadFigures list64;
  if (list_requests > 0) {
    list64 = Load("GET /api/v2/devices (1,000 devices)", 64, list_requests,
                  [&] { get("/api/v2/devices", *list_token); });
  }
  // Each figure beside its limit (the database's share is not in these:
  // it runs in other processes).
  std::printf("\ntree: server CPU per request %.2f ms of at most 10 ms: %.2f of the limit\n",
              tree[0].cpu, tree[0].cpu / 10);
  std::printf("tree: p99 at 64 callers %.1f ms of at most 100 ms: %.2f of the limit\n", tree64.p99,
              tree64.p99 / 100);
  if (list_requests > 0) {
    std::printf("device list: %.0f req/s at 64 callers of at least 5,000: %.2f of the goal\n",
                list64.rps, list64.rps / 5000);
  }
  return 0;
}
