#include "sensor/plugins/builtin.h"

#include "sensor/plugins/disk/disk.h"
#include "sensor/plugins/dns/dns.h"
#include "sensor/plugins/docker/docker.h"
#include "sensor/plugins/exec/exec.h"
#include "sensor/plugins/http/http.h"
#include "sensor/plugins/httpjson/httpjson.h"
#include "sensor/plugins/ping/ping.h"
#include "sensor/plugins/postgres/postgres.h"
#include "sensor/plugins/process/process.h"
#include "sensor/plugins/promscrape/promscrape.h"
#include "sensor/plugins/pushsensor/pushsensor.h"
#include "sensor/plugins/redis/redis.h"
#include "sensor/plugins/snmp/snmp.h"
#include "sensor/plugins/ssh/ssh.h"
#include "sensor/plugins/ssl/ssl.h"
#include "sensor/plugins/tcp/tcp.h"
#include "sensor/plugins/winrm/winrm.h"

namespace bc::plugins {

std::vector<std::unique_ptr<sensor::Plugin>> Builtin() {
  std::vector<std::unique_ptr<sensor::Plugin>> all;
  all.push_back(disk::New());
  all.push_back(dns::New());
  all.push_back(docker::New());
  all.push_back(exec::New());
  all.push_back(http::New());
  all.push_back(httpjson::New());
  all.push_back(ping::New());
  all.push_back(postgres::New());
  all.push_back(process::New());
  all.push_back(promscrape::New());
  all.push_back(pushsensor::New());
  all.push_back(redis::New());
  all.push_back(snmp::New());
  all.push_back(ssh::New());
  all.push_back(ssl::New());
  all.push_back(tcp::New());
  all.push_back(winrm::New());
  return all;
}

}  // namespace bc::plugins
