// The sensor program beside two targets whose answers decode to 10 GiB of
// zeros (see cmd/sensor/testing_bombs.h): a canary http check every second,
// the two bomb checks every 10 s with a time limit of 5000 ms. Printed: the
// sizes of the bombs, the canary's results and its longest silence over the
// measured stretch, each bomb's results, the time between them and the
// body bytes they counted, and how long the agent took to exit after
// SIGTERM while a bomb's body was being read or decoded.
//
//   bench_sensorperf_bombs [measured-s]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "testing_bombs.h"

int main(int argc, char** argv) {
  using namespace bc;
  using Clock = BombedAgent::Clock;
  const auto measured = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 40);
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

  BombedAgent a;
  std::printf("bombs: one gzip %zu bytes, five gzips %zu bytes, each decoding to %lld bytes\n",
              a.zeros_size(), a.nested_size(), static_cast<long long>(BombedAgent::kDecoded));
  if (!a.agent().started() || !a.AwaitResult("canary", std::chrono::seconds(30))) {
    std::fprintf(stderr, "the agent gave no canary result:\n%s", a.agent().Log().c_str());
    return 1;
  }
  const auto from = Clock::now();
  std::this_thread::sleep_for(measured);
  const auto to = Clock::now();
  const auto results = a.results();

  int canary = 0;
  for (const auto& r : results) canary += r.sensor == "canary" && r.at >= from && r.at <= to;
  std::printf("canary: %d results in %.0f s, longest silence %.0f ms\n", canary, ms(to - from) / 1000,
              ms(a.LongestSilence("canary", from, to)));
  for (const std::string bomb : {"bomb-zeros", "bomb-nested"}) {
    std::vector<Clock::time_point> at;
    std::string counted;
    for (const auto& r : results) {
      if (r.sensor != bomb || r.at > to) continue;
      at.push_back(r.at);
      counted += fmt::format(" {}:{:.0f}", r.status, r.content_length);
    }
    std::string gaps;
    Clock::duration most{0};
    for (size_t i = 1; i < at.size(); ++i) {
      gaps += fmt::format(" {:.0f}", ms(at[i] - at[i - 1]));
      most = std::max(most, at[i] - at[i - 1]);
    }
    const auto listed = a.listed().value_or(from);
    std::printf("%s: %zu results, first %.0f ms after the checks were listed, gaps (ms):%s, longest %.0f ms\n",
                bomb.c_str(), at.size(), at.empty() ? -1.0 : ms(at.front() - listed), gaps.c_str(), ms(most));
    std::printf("%s: status:body bytes counted:%s\n", bomb.c_str(), counted.c_str());
  }

  if (!a.AwaitBombSent(std::chrono::seconds(30))) {
    std::fprintf(stderr, "no bomb was sent again\n");
    return 1;
  }
  const auto signalled = Clock::now();
  const int code = a.agent().Terminate(std::chrono::seconds(60));
  std::printf("SIGTERM while a bomb decodes: exit status %d after %.0f ms\n", code, ms(Clock::now() - signalled));
  return code == 0 ? 0 : 1;
}
