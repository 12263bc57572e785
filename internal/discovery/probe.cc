#include "discovery/probe.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>

#include <cmath>

#include <fmt/format.h>

#include "net/netio.h"
#include "net/resolve.h"
#include "sensor/plugins/ping/pinger.h"
#include "sensor/plugins/snmp/session.h"

namespace bc::discovery {

namespace snmp = plugins::snmp;

namespace {

const snmp::Oid& SysDescrOid() {
  static const snmp::Oid o = *snmp::ParseOid("1.3.6.1.2.1.1.1.0");
  return o;
}
const snmp::Oid& SysNameOid() {
  static const snmp::Oid o = *snmp::ParseOid("1.3.6.1.2.1.1.5.0");
  return o;
}
const snmp::Oid& SysObjectIdOid() {
  static const snmp::Oid o = *snmp::ParseOid("1.3.6.1.2.1.1.2.0");
  return o;
}

}  // namespace

Echo PingHost(const Context& ctx, const std::string& ip, std::chrono::milliseconds timeout) {
  auto pinger = plugins::ping::Pinger::New(ctx, ip);
  if (!pinger) return {};
  pinger->SetCount(1);
  pinger->SetTimeout(timeout);
  pinger->SetPrivileged(true);
  auto out = pinger->Run(ctx);
  if (!out || out->stats.received == 0) return {};
  return Echo{true, static_cast<int64_t>(std::trunc(out->stats.avg_ms))};
}

std::string ReverseLookup(const Context& ctx, const std::string& ip) {
  in_addr addr{};
  if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1) return "";
  auto resolver = net::Resolver::System();
  if (!resolver) return "";
  std::string name;
  ares_gethostbyaddr(
      (*resolver)->channel(), &addr, sizeof addr, AF_INET,
      [](void* arg, int status, int, hostent* h) {
        if (status == ARES_SUCCESS && h && h->h_name) *static_cast<std::string*>(arg) = h->h_name;
      },
      &name);
  net::CancelFd cancel(ctx);
  (*resolver)->Run(cancel, std::nullopt);
  return name;
}

std::string SnmpStringVal(const snmp::Variable& v) {
  std::string out;
  switch (v.type) {
    case snmp::tag::kOctetString:
      out = v.bytes;
      break;
    case snmp::tag::kObjectId:
      out = snmp::FormatOid(v.objid);
      break;
    case snmp::tag::kInteger:
    case snmp::tag::kGauge32:
    case snmp::tag::kTimeTicks:
    case snmp::tag::kUinteger32:
      out = fmt::format("{}", v.integer);
      break;
    case snmp::tag::kCounter32:
    case snmp::tag::kCounter64:
      out = fmt::format("{}", v.counter);
      break;
    default:  // absent values and kinds the system group does not use
      break;
  }
  std::erase(out, '\0');
  return out;
}

bool SnmpInfo(const Context& ctx, const std::string& ip, const std::string& community,
              DiscoveredDevice& d) {
  net::CancelFd cancel(ctx);
  auto peer = net::Resolve(cancel, ip, 161, std::nullopt);
  if (!peer || peer->empty()) return false;
  snmp::SessionSettings settings;
  settings.peer = peer->front();
  settings.version = snmp::Version::V2c;
  settings.community = community;
  settings.timeout_us = std::chrono::microseconds(kSnmpTimeout).count();
  settings.retries = kSnmpRetries;
  auto session = snmp::Session::Open(settings);
  if (!session) return false;
  auto vars = (*session)->Get(cancel, {SysDescrOid(), SysNameOid(), SysObjectIdOid()});
  if (!vars) return false;
  for (const auto& v : *vars) {
    if (v.oid == SysDescrOid()) d.sys_descr = SnmpStringVal(v);
    else if (v.oid == SysNameOid()) d.sys_name = SnmpStringVal(v);
    else if (v.oid == SysObjectIdOid()) d.sys_oid = SnmpStringVal(v);
  }
  return true;
}

std::vector<std::string> DetectServices(const Context& ctx, const std::string& ip,
                                        std::chrono::milliseconds timeout, bool snmp_answered) {
  std::vector<std::string> out;
  if (snmp_answered) out.emplace_back("snmp");
  out.emplace_back("ping");
  net::CancelFd cancel(ctx);
  for (const auto& svc : kTcpServices) {
    if (ctx.Done()) break;
    auto conn = net::DialTCP(cancel, ip, svc.port, net::After(timeout));
    if (conn) out.emplace_back(svc.name);
  }
  return out;
}

}  // namespace bc::discovery
