// Benchmark of the farm's memory under members that answer too much: the
// farm program (the one built beside this benchmark, or BC_FARM_BINARY) in a
// process of its own per case, over two stand-in control servers on
// loopback, and its resident memory at idle and at its peak (VmHWM) per case:
//
//   one, three      both members answer `--mb` MB of valid JSON (device
//                   records) with its length; one GET /api/farm/devices,
//                   and three at once
//   one-chunked,    the same answers sent chunked, without a length, so that
//   three-chunked   the farm learns their size only as they arrive
//   three-under     both members answer `--under-mb` MB (below the bound);
//                   three reads at once
//   endless         one member answers a chunked array that never ends, the
//                   other a small one; one read (fan-out time-out
//                   `--endless-timeout`, the farm's default 5s)
//   record          one member answers a single record of `--record-mb` MB
//                   that carries its own "node_id" (the merge writes it
//                   anew), the other a small one; one read
//   tiny            one member answers `--under-mb` MB of empty records
//                   ("{}"), whose index in the merge is larger than the
//                   answer, the other a small one; one read
//   name,           three members: two answer one record of `--record-mb`
//   name-escaped    MB with its own "node_id" whose other member's name is
//                   that long (plain, or beginning with an escape), the
//                   third a small list; `--readers` reads at once (1)
//   time            three members: two answer one alert whose "triggered_at"
//                   is `--record-mb` MB long, the third a small list;
//                   `--readers` GET /api/farm/alerts at once
//   flood           both members answer `--under-mb` MB; `--flood` reads at
//                   once (fan-out time-out 5s, the farm's default), while
//                   the farm's health, its status and a small read are
//                   probed one after another
//   silent          the same, but `--flood` callers send the read and read
//                   nothing for 40 s, while the same probes run
//   stats           both members answer a status summary of `--under-mb`
//                   MB; one, two and three GET /api/farm/stats at once
//                   (fan-out time-out 5s)
//
// For each read: its status, the reply's size, how long it took and the
// texts of its "errors" (or its error); for several reads at once, how
// many were served and refused and how long all took. The peak above idle
// is also given as a multiple of the farm's answer bound (max_answer_mib,
// default 256, set with --cap in the configuration file so that an older
// farm reads it too, or ignores it), and against the farm's stated bound,
// (2 x nodes + 1) x max_answer_mib.
//
// For a flood: the reads by status and error text (and those whose
// connection was closed without an answer), and for each probed route its
// answers by status with the slowest and mean time.
//
// Usage: farm_memory_bench [--mb 300] [--under-mb 250] [--record-mb 200] [--cap 0]
//                          [--endless-timeout 5s] [--readers 1] [--flood 50]
//                          [--cases one,three,...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "farm_bench.h"

namespace {

using namespace bc::farm::bench;
using bc::farm::testing::FakeControl;
using bc::farm::testing::FreePort;
using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double MiB(double bytes) { return bytes / 1048576.0; }

// Device records, `count` of them from number `from` on, each followed by
// a comma.
std::string Records(int server, int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    AppendDevice(out, server, i);
    out += "},";
  }
  return out;
}

// A JSON array of device records of about `bytes` bytes.
std::string DeviceArray(int server, size_t bytes) {
  std::string out = "[";
  out.reserve(bytes + 4096);
  for (int i = 0; out.size() < bytes; i += 1000) out += Records(server, i, 1000);
  out.back() = ']';
  return out;
}

// One record of about `bytes` bytes carrying its own "node_id": many small
// members, the shape that costs a decoded document the most.
std::string OneBigRecord(size_t bytes) {
  std::string out = "[{\"node_id\":\"forged\",\"samples\":[";
  out.reserve(bytes + 64);
  while (out.size() < bytes) out += "1,2,3,4,5,6,7,8,9,0,";
  out.back() = ']';
  return out + "}]";
}

// Sends `body` in pieces of 1 MiB, with its length or chunked, without
// copying it whole.
void Stream(bc::http::Response& res, const std::string& body, bool with_length = true) {
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  if (with_length) res.SetHeader("Content-Length", std::to_string(body.size()));
  if (!res.BeginStream()) return;
  constexpr size_t kPiece = size_t{1} << 20;
  for (size_t at = 0; at < body.size(); at += kPiece) {
    if (!res.WriteStream(std::string_view(body).substr(at, kPiece))) return;
  }
}

// What a reader saw of one reply: read to its end and counted, keeping only
// its head and its last bytes (where "errors" stands).
struct Seen {
  int status = 0;
  size_t body_bytes = 0;
  double secs = 0;
  std::string tail;
};

Seen Read(uint16_t port, const std::string& target) {
  Seen out;
  const auto t0 = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tenant-ID: " + kTenant +
                    "\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    std::string head;
    std::vector<char> buf(size_t{1} << 20);
    bool in_body = false;
    while (true) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      std::string_view piece(buf.data(), static_cast<size_t>(n));
      if (!in_body) {
        head.append(piece);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        out.status = std::atoi(head.c_str() + 9);
        piece = std::string_view(head).substr(end + 4);
        in_body = true;
        out.body_bytes += piece.size();
        out.tail.append(piece);
        head.resize(end);
      } else {
        out.body_bytes += piece.size();
        out.tail.append(piece);
      }
      if (out.tail.size() > 8192) out.tail.erase(0, out.tail.size() - 4096);
    }
  }
  ::close(fd);
  out.secs = Secs(Clock::now() - t0);
  return out;
}

// The reply's "errors" texts, or its "error", from its last bytes.
std::string Errors(const Seen& s) {
  std::string_view t = s.tail;
  for (std::string_view key : {"\"errors\":", "\"error\":"}) {
    size_t at = t.rfind(key);
    if (at == std::string_view::npos) continue;
    auto j = nlohmann::json::parse(t.substr(at + key.size(), t.size() - at - key.size() - 1), nullptr, false);
    if (!j.is_discarded()) return j.dump();
    return std::string(t.substr(at));
  }
  return "none";
}

struct Farm {
  pid_t pid = 0;
  uint16_t port = 0;
  double idle = 0;
  std::string cfg_path;
};

// A fresh farm over `members`; pid 0 when it did not start.
Farm Launch(const std::string& binary, const std::vector<const FakeControl*>& members, int cap,
            const std::string& timeout) {
  nlohmann::json cfg = {{"nodes", nlohmann::json::array()}};
  for (size_t m = 0; m < members.size(); ++m) {
    const std::string id(1, static_cast<char>('a' + m));
    cfg["nodes"].push_back({{"id", "ctl-" + id}, {"name", id}, {"url", members[m]->URL()}});
  }
  if (cap > 0) cfg["max_answer_mib"] = cap;
  Farm f;
  f.cfg_path = "/tmp/farm-membench-" + std::to_string(::getpid()) + ".json";
  std::ofstream(f.cfg_path) << cfg.dump();
  f.port = FreePort();
  f.pid = bc::farm::bench::StartFarm(binary, f.cfg_path, f.port, timeout);
  if (f.pid != 0) f.idle = MemMiB(f.pid, "VmRSS:");
  return f;
}

// Its peak memory, then it is stopped.
double Stop(Farm& f) {
  const double peak = MemMiB(f.pid, "VmHWM:");
  ::kill(f.pid, SIGTERM);
  ::waitpid(f.pid, nullptr, 0);
  std::remove(f.cfg_path.c_str());
  return peak;
}

// The farm's memory against its bound, as every case prints it.
void PrintMemory(const std::string& title, const Farm& f, double peak, int cap, size_t members) {
  const int bound = cap > 0 ? cap : 256;
  // The stated bound above idle: the budget of 2 x nodes x the bound, and
  // room kept for the next read.
  const double stated = (2.0 * static_cast<double>(members) + 1) * bound;
  std::printf("\n%s: farm memory idle %.0f MiB, peak %.0f MiB (%.0f MiB above idle = %.2f x the %d MiB bound; "
              "stated bound for %zu nodes %.0f MiB: %s)\n",
              title.c_str(), f.idle, peak, peak - f.idle, (peak - f.idle) / bound, bound, members, stated,
              peak - f.idle <= stated ? "within" : "OVER");
}

// One case: a fresh farm over `members`, `readers` reads of `target` at
// once.
void Case(const std::string& title, const std::string& binary, const std::vector<const FakeControl*>& members,
          int readers, int cap, const std::string& timeout, const std::string& target = "/api/farm/devices") {
  Farm f = Launch(binary, members, cap, timeout);
  if (f.pid == 0) return;
  std::vector<Seen> seen(readers);
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int r = 0; r < readers; ++r) ts.emplace_back([&, r] { seen[r] = Read(f.port, target); });
  for (auto& t : ts) t.join();
  const double all_secs = Secs(Clock::now() - t0);
  const double peak = Stop(f);
  PrintMemory(title, f, peak, cap, members.size());
  int served = 0, busy = 0;
  for (int r = 0; r < readers; ++r) {
    std::printf("  read %d: status %d, %.1f MiB in %.1f s; errors: %s\n", r + 1, seen[r].status,
                MiB(static_cast<double>(seen[r].body_bytes)), seen[r].secs, Errors(seen[r]).c_str());
    served += seen[r].status == 200;
    busy += seen[r].status == 503;
  }
  if (readers > 1) {
    std::printf("  %d of %d served (200), %d refused (503), all done in %.1f s\n", served, readers, busy, all_secs);
  }
  std::fflush(stdout);
}

// A flood: `readers` reads of `target` at once and `silent` callers that
// send the same read and never read their answer, over a fresh farm. From
// 0.5 s on, until the reads have ended (and, with silent callers, for
// `hold` seconds at least), one probe after another asks the farm's health,
// its status and a small read (sensors, which the members answer in a few
// bytes); each is timed. Printed: the reads by status and error, those
// closed without an answer, and per probe route its answers by status and
// its slowest and mean time.
void Flood(const std::string& title, const std::string& binary, const std::vector<const FakeControl*>& members,
           int readers, int silent, double hold, int cap, const std::string& timeout,
           const std::string& target = "/api/farm/devices") {
  Farm f = Launch(binary, members, cap, timeout);
  if (f.pid == 0) return;
  std::vector<int> quiet;
  for (int i = 0; i < silent; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(f.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tenant-ID: " + kTenant + "\r\n\r\n";
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    quiet.push_back(fd);
  }
  const auto t0 = Clock::now();
  std::vector<Seen> seen(readers);
  std::vector<std::thread> ts;
  for (int r = 0; r < readers; ++r) ts.emplace_back([&, r] { seen[r] = Read(f.port, target); });

  struct Probe {
    std::string route;
    Seen seen;
  };
  std::vector<Probe> probes;
  std::atomic<bool> done{false};
  std::thread prober([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const char* routes[] = {"/farm/health", "/api/farm/status", "/api/farm/sensors"};
    while (!done.load()) {
      for (const char* route : routes) probes.push_back({route, Read(f.port, route)});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (auto& t : ts) t.join();
  const double reads_secs = Secs(Clock::now() - t0);
  while (Secs(Clock::now() - t0) < hold) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  prober.join();
  for (int fd : quiet) {
    if (fd >= 0) ::close(fd);
  }
  const double peak = Stop(f);
  PrintMemory(title, f, peak, cap, members.size());

  if (readers > 0) {
    std::map<std::string, int> outcomes;  // status and error text
    double slowest = 0;
    for (const auto& s : seen) {
      std::string key = s.status == 0 ? std::string("closed without an answer")
                                      : std::to_string(s.status) + " " + (s.status == 200 ? "" : Errors(s));
      ++outcomes[key];
      slowest = std::max(slowest, s.secs);
    }
    std::printf("  %d reads, all ended in %.1f s (slowest %.1f s):\n", readers, reads_secs, slowest);
    for (const auto& [what, n] : outcomes) std::printf("    %3d x %s\n", n, what.c_str());
  }
  if (silent > 0) std::printf("  %d callers sent the read and read nothing for %.0f s\n", silent, hold);
  std::map<std::string, std::vector<const Seen*>> by_route;
  for (const auto& p : probes) by_route[p.route].push_back(&p.seen);
  for (const auto& [route, list] : by_route) {
    std::map<int, int> statuses;
    double slowest = 0, sum = 0;
    for (const Seen* s : list) {
      ++statuses[s->status];
      slowest = std::max(slowest, s->secs);
      sum += s->secs;
    }
    std::string counts;
    for (const auto& [st, n] : statuses) {
      counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " x " +
                (st == 0 ? std::string("closed without an answer") : std::to_string(st));
    }
    std::printf("  probe %-18s %3zu probes: %s; slowest %.3f s, mean %.3f s\n", route.c_str(), list.size(),
                counts.c_str(), slowest, sum / static_cast<double>(list.size()));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double mb = 300, under_mb = 250, record_mb = 200;
  int cap = 0, readers = 1, flood = 50;
  std::string endless_timeout = "5s";
  std::string cases =
      "one,three,one-chunked,three-chunked,three-under,endless,record,tiny,name,name-escaped,time,flood,silent,"
      "stats";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--mb") {
      mb = std::atof(value.c_str());
    } else if (flag == "--under-mb") {
      under_mb = std::atof(value.c_str());
    } else if (flag == "--record-mb") {
      record_mb = std::atof(value.c_str());
    } else if (flag == "--cap") {
      cap = std::atoi(value.c_str());
    } else if (flag == "--endless-timeout") {
      endless_timeout = value;
    } else if (flag == "--readers") {
      readers = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--flood") {
      flood = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--cases") {
      cases = value;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--mb 300] [--under-mb 250] [--record-mb 200] [--cap 0] [--endless-timeout 5s] "
                   "[--readers 1] [--flood 50] [--cases %s]\n",
                   argv[0], cases.c_str());
      return 2;
    }
  }
  const char* env = std::getenv("BC_FARM_BINARY");
  const std::string binary = env != nullptr && *env != '\0' ? env : BC_FARM_BINARY;
  std::printf("farm: %s\n", binary.c_str());
  auto wanted = [&](const char* name) { return ("," + cases + ",").find(std::string(",") + name + ",") != std::string::npos; };

  auto health = [](const FakeControl::Seen& s, bc::http::Response& res) {
    if (s.target == "/health") {
      res.JSONText(200, R"({"status":"ok"})");
      return true;
    }
    return false;
  };
  const std::string small = DeviceArray(9, 64 << 10);

  // Two members answering `size` MB each, with lengths or chunked.
  auto two = [&](double size, bool with_length, const char* one, const char* three, const char* three_title) {
    if (!wanted(one) && !wanted(three)) return;
    const std::string body_a = DeviceArray(1, static_cast<size_t>(size * 1e6));
    const std::string body_b = DeviceArray(2, static_cast<size_t>(size * 1e6));
    FakeControl a([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, body_a, with_length);
    });
    FakeControl b([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, body_b, with_length);
    });
    std::printf("\ntwo members answering %.1f MB of valid JSON each (%.1f MiB), %s\n", size, MiB(body_a.size()),
                with_length ? "with its length" : "chunked");
    if (wanted(one)) Case("one reader", binary, {&a, &b}, 1, cap, "60s");
    if (wanted(three)) Case(three_title, binary, {&a, &b}, 3, cap, "60s");
  };
  two(mb, true, "one", "three", "three readers at once");
  two(mb, false, "one-chunked", "three-chunked", "three readers at once");
  two(under_mb, true, "", "three-under", "three readers at once, answers below the bound");

  if (wanted("endless")) {
    // Pieces of 1 MiB of records, for as long as the farm reads them.
    const std::string piece = Records(1, 0, 2950);
    FakeControl a([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (health(s, res)) return;
      res.status = 200;
      res.SetHeader("Content-Type", "application/json");
      if (!res.BeginStream() || !res.WriteStream("[")) return;
      const auto give_up = Clock::now() + std::chrono::minutes(2);
      while (Clock::now() < give_up && res.WriteStream(piece)) {
      }
    });
    FakeControl b([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, small);
    });
    Case("one member answering a chunked array that never ends, one reader (fan-out time-out " + endless_timeout + ")",
         binary, {&a, &b}, 1, cap, endless_timeout);
  }

  if (wanted("record")) {
    const std::string body = OneBigRecord(static_cast<size_t>(record_mb * 1e6));
    FakeControl a([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, body);
    });
    FakeControl b([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, small);
    });
    char title[160];
    std::snprintf(title, sizeof title, "one member answering one record of %.1f MB with its own node_id, one reader",
                  record_mb);
    Case(title, binary, {&a, &b}, 1, cap, "60s");
  }
  if (wanted("tiny")) {
    std::string body = "[";
    body.reserve(static_cast<size_t>(under_mb * 1e6) + 8);
    while (body.size() < under_mb * 1e6) body += "{},{},{},{},{},{},{},{},{},{},";
    body.back() = ']';
    FakeControl a([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, body);
    });
    FakeControl b([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, small);
    });
    char title[160];
    std::snprintf(title, sizeof title, "one member answering %.1f MB of empty records, one reader", under_mb);
    Case(title, binary, {&a, &b}, 1, cap, "60s");
  }

  // Records whose member name, or alert time, is as large as the answer:
  // three members, two answering one record of `--record-mb` MB each, the
  // third a small list.
  auto huge_text = [&](const char* name, const std::string& body, const char* target, const std::string& title) {
    if (!wanted(name)) return;
    FakeControl a([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, body);
    });
    FakeControl b([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, body);
    });
    FakeControl c([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, small);
    });
    Case(title + (readers > 1 ? ", " + std::to_string(readers) + " readers at once" : ", one reader"), binary,
         {&a, &b, &c}, readers, cap, "60s", target);
  };
  const auto record_bytes = static_cast<size_t>(record_mb * 1e6);
  char size_text[32];
  std::snprintf(size_text, sizeof size_text, "%.1f MB", record_mb);
  if (wanted("name")) {
    std::string body = R"([{"node_id":"forged",")";
    body.append(record_bytes, 'n');
    body += R"(":1}])";
    huge_text("name", body, "/api/farm/devices",
              std::string("two of three members answering one record with its own node_id and a member name of ") +
                  size_text);
  }
  if (wanted("name-escaped")) {
    // Escaped at its start, so that decoded it is as long as it is.
    std::string body = R"([{"node_id":"forged","\u006e)";
    body.append(record_bytes, 'n');
    body += R"(":1}])";
    huge_text("name-escaped", body, "/api/farm/devices",
              std::string("two of three members answering one record with its own node_id and an escaped member "
                          "name of ") +
                  size_text);
  }
  if (wanted("time")) {
    std::string body = R"([{"id":"a1","triggered_at":"2026-)";
    body.append(record_bytes, '0');
    body += R"("}])";
    huge_text("time", body, "/api/farm/alerts",
              std::string("two of three members answering one alert whose triggered_at is ") + size_text +
                  ", read from /api/farm/alerts");
  }
  // Floods: two members answering `--under-mb` MB of devices (and a few
  // bytes of sensors), `--flood` large reads at once, then as many callers
  // that read nothing, with the farm's default fan-out time-out; health,
  // status and small reads probed meanwhile.
  if (wanted("flood") || wanted("silent")) {
    const std::string body_a = DeviceArray(1, static_cast<size_t>(under_mb * 1e6));
    const std::string body_b = DeviceArray(2, static_cast<size_t>(under_mb * 1e6));
    auto member = [&health](const std::string& body) {
      return [&health, body = &body](const FakeControl::Seen& s, bc::http::Response& res) {
        if (health(s, res)) return;
        if (s.target.rfind("/api/tenant/sensors", 0) == 0) return res.JSONText(200, R"([{"id":"s1"}])");
        Stream(res, *body);
      };
    };
    FakeControl a(member(body_a));
    FakeControl b(member(body_b));
    char title[200];
    if (wanted("flood")) {
      std::snprintf(title, sizeof title, "two members answering %.1f MB, %d reads at once (fan-out time-out 5s)",
                    under_mb, flood);
      Flood(title, binary, {&a, &b}, flood, 0, 0, cap, "5s");
    }
    if (wanted("silent")) {
      std::snprintf(title, sizeof title,
                    "two members answering %.1f MB, %d callers that read nothing for 40 s (fan-out time-out 5s)",
                    under_mb, flood);
      Flood(title, binary, {&a, &b}, 0, flood, 40, cap, "5s");
    }
  }

  // Status summaries: each member answers one object of `--under-mb` MB;
  // two and three readers at once, the farm's default fan-out time-out.
  if (wanted("stats")) {
    const std::string body_a = "{\"devices\":" + DeviceArray(1, static_cast<size_t>(under_mb * 1e6)) + "}";
    const std::string body_b = "{\"devices\":" + DeviceArray(2, static_cast<size_t>(under_mb * 1e6)) + "}";
    FakeControl a([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, body_a);
    });
    FakeControl b([&](const FakeControl::Seen& s, bc::http::Response& res) {
      if (!health(s, res)) Stream(res, body_b);
    });
    for (int n : {1, 2, 3}) {
      char title[200];
      std::snprintf(title, sizeof title,
                    "two members answering a status summary of %.1f MB, %d reader(s) of /api/farm/stats "
                    "(fan-out time-out 5s)",
                    under_mb, n);
      Case(title, binary, {&a, &b}, n, cap, "5s", "/api/farm/stats");
    }
  }
  return 0;
}
