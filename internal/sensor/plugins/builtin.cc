#include "sensor/plugins/builtin.h"

#include "sensor/plugins/postgres/postgres.h"
#include "sensor/plugins/pushsensor/pushsensor.h"
#include "sensor/plugins/redis/redis.h"
#include "sensor/plugins/snmp/snmp.h"
#include "sensor/plugins/ssh/ssh.h"
#include "sensor/plugins/winrm/winrm.h"

namespace bc::plugins {

std::vector<std::unique_ptr<sensor::Plugin>> Builtin() {
  std::vector<std::unique_ptr<sensor::Plugin>> all;
  all.push_back(postgres::New());
  all.push_back(pushsensor::New());
  all.push_back(redis::New());
  all.push_back(snmp::New());
  all.push_back(ssh::New());
  all.push_back(winrm::New());
  return all;
}

}  // namespace bc::plugins
