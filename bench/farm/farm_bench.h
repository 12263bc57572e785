// What the farm's benchmarks share: device records much like the control
// server's own, the farm program started on a loopback port, and its
// memory read from /proc.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "farm/testing/fake_control.h"
#include "http/testing/http_client.h"

namespace bc::farm::bench {

// The tenant the benchmarks' reads name.
inline constexpr const char* kTenant = "5b7e1c1e-9f0a-4c55-8d2b-0000000000f1";

// Device record `i` of server `server` (of tenant kTenant), without its
// closing brace.
inline void AppendDevice(std::string& out, int server, int i) {
  char buf[768];
  std::snprintf(buf, sizeof buf,
                R"({"id":"%08x-0000-4000-8000-%012d","tenant_id":"5b7e1c1e-9f0a-4c55-8d2b-0000000000f1",)"
                R"("name":"device-%d-%d","address":"10.%d.%d.%d","device_type":"switch","group_id":null,)"
                R"("status":"up","config":{"snmp_community":"public","port":161},"latitude":52.52,)"
                R"("longitude":13.405,"created_at":"2026-12-01T10:00:00Z","updated_at":"2026-12-16T10:00:00Z")",
                server, i, server, i, server, (i >> 8) & 255, i & 255);
  out += buf;
}

// "VmRSS" or "VmHWM" of a process in MiB.
inline double MemMiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  }
  return -1;
}

// The farm program on 127.0.0.1:`port` with the configuration file and
// fan-out time-out given, once it answers /farm/health; 0 when it could not
// be started.
inline pid_t StartFarm(const std::string& binary, const std::string& cfg_path, uint16_t port,
                       const std::string& timeout) {
  std::vector<std::string> args = {binary, "-config", cfg_path, "-addr", "127.0.0.1:" + std::to_string(port),
                                   "-timeout", timeout};
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_env, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv_c.data(), envp) != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return 0;
  }
  for (int i = 0; i < 600 && http::testing::Fetch(port, "GET", "/farm/health").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pid;
}

}  // namespace bc::farm::bench
