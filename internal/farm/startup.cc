#include "farm/startup.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "farm/config.h"
#include "farm/server.h"

#ifndef BRINDLECOT_VERSION
#define BRINDLECOT_VERSION "dev"
#endif

namespace bc::farm {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);

[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int Run(int argc, char** argv) {
  // Fan-out answers and merged replies run to tens of megabytes. Buffers
  // from 256 KiB up are mapped on their own and go back to the system when
  // freed, so the farm's memory returns to idle after a large read (a fixed
  // threshold also keeps glibc from raising it after the first such free).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // 1. Options.
  bool version = false;
  std::string config_path = "brindlecot-farm.json";
  std::string addr_flag(kDefaultAddr);
  std::string seeds;
  std::chrono::nanoseconds timeout_flag = kDefaultFanoutTimeout;
  int64_t max_answer_flag = 0;
  FlagSet flags(argc > 0 ? argv[0] : "farm");
  flags.Bool("version", &version, "print version and exit");
  flags.String("config", &config_path, "path to farm config file");
  flags.String("addr", &addr_flag, "listen address (overrides config port)");
  flags.String("seeds", &seeds,
               "comma-separated list of control instance URLs to seed "
               "(http://10.0.0.1:28090,http://10.0.0.2:28090)");
  flags.Duration("timeout", &timeout_flag, "per-instance fanout timeout");
  flags.Int("max-answer-mib", &max_answer_flag,
            "largest answer taken from one control instance, in MiB (overrides config max_answer_mib, "
            "default 256)");
  if (auto status = flags.Parse(argc, argv)) return *status;
  if (auto st = CheckMaxAnswerFlag(max_answer_flag); !st) {
    std::fprintf(stderr, "%s\n%s", st.error().Message().c_str(), flags.Usage().c_str());
    return 2;
  }
  if (version) {
    std::printf("brindlecot-farm version %s\n", BRINDLECOT_VERSION);
    return 0;
  }

  // Signals are caught from here on, before any other thread starts.
  StopSignals stop;

  // 2. The configuration file.
  FarmConfig cfg;
  if (auto loaded = LoadConfig(config_path)) {
    cfg = std::move(*loaded);
  } else if (loaded.error().Is(ErrConfigNotFound())) {
    Logf("farm: config file {} not found, using defaults (no nodes configured)", config_path);
    cfg = DefaultConfig();
    ApplySecretOverride(cfg);
  } else {
    Logf("farm: load config: {}", loaded.error().Message());
    return 1;
  }
  // 3-8. Environment, seeds, listen address, time-out, default key.
  ApplyPortOverride(cfg);
  if (!seeds.empty()) {
    cfg.AddSeedNodes(Split(seeds, ','));
    if (auto st = CheckNodeIDs(cfg.nodes); !st) {
      Logf("farm: seeds: {}", st.error().Message());
      return 1;
    }
  }
  if (max_answer_flag > 0) cfg.max_answer_mib = max_answer_flag;
  const std::string addr = ListenAddress(addr_flag, cfg.port);
  cfg.fanout_timeout = FanoutTimeout(timeout_flag);
  cfg.ApplyDefaultKey();
  Logf("farm: starting brindlecot-farm {} on {} with {} node(s) (fanout timeout {})", BRINDLECOT_VERSION,
       addr, cfg.nodes.size(), FormatDuration(cfg.fanout_timeout));
  Logf("farm: answers of control servers are read up to {} MiB each", cfg.max_answer_mib);
  if (cfg.farm_secret.empty() && !IsLoopbackListenAddress(addr)) {
    Logf("farm: no farm secret set and {} is not a loopback address: the /api/farm routes answer 403 "
         "until farm_secret or FARM_SECRET is set",
         addr);
  }

  // 9. The server and its serving task.
  AsioLoop loop;
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto built = Server::New(std::move(cfg), loop);
  if (!built) {
    LogLine(built.error().Message());
    Exit(1);
  }
  std::unique_ptr<Server> server = std::move(*built);
  std::mutex err_mu;
  std::optional<Error> serve_err;
  std::thread serving([&, ctx = root] {
    auto st = server->StartAddr(ctx, addr);
    if (!st) {
      {
        std::lock_guard lk(err_mu);
        serve_err = st.error();
      }
      stop.Wake();
    }
  });

  // 10. A signal or a serving failure.
  if (int sig = stop.Wait(); sig != 0) {
    Logf("farm: received signal {}, shutting down", StopSignals::Name(sig));
  } else {
    std::lock_guard lk(err_mu);
    Logf("farm: server error: {}", serve_err ? serve_err->Message() : std::string("unknown"));
    Exit(1);
  }

  // 11-12. Shutdown.
  {
    auto [deadline, release] = WithTimeout(Context::Background(), kShutdownGrace);
    if (auto st = server->Shutdown(deadline); !st) Logf("farm: shutdown error: {}", st.error().Message());
    release();
  }
  LogLine("farm: shutdown complete");
  cancel_root();
  // The serving task may still be inside the first health pass; nothing
  // of it needs to finish.
  serving.detach();
  Exit(0);
}

}  // namespace bc::farm
