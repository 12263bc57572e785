#include "sensor/plugins/builtin.h"

#include "sensor/plugins/disk/disk.h"
#include "sensor/plugins/dns/dns.h"
#include "sensor/plugins/docker/docker.h"
#include "sensor/plugins/exec/exec.h"
#include "sensor/plugins/http/http.h"
#include "sensor/plugins/httpjson/httpjson.h"
#include "sensor/plugins/ping/ping.h"
#include "sensor/plugins/process/process.h"
#include "sensor/plugins/promscrape/promscrape.h"
#include "sensor/plugins/pushsensor/pushsensor.h"
#include "sensor/plugins/ssl/ssl.h"
#include "sensor/plugins/tcp/tcp.h"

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
  all.push_back(process::New());
  all.push_back(promscrape::New());
  all.push_back(pushsensor::New());
  all.push_back(ssl::New());
  all.push_back(tcp::New());
  return all;
}

}  // namespace bc::plugins
