#include "sensor/plugins/builtin.h"

#include "sensor/plugins/ping/ping.h"
#include "sensor/plugins/pushsensor/pushsensor.h"

namespace bc::plugins {

std::vector<std::unique_ptr<sensor::Plugin>> Builtin() {
  std::vector<std::unique_ptr<sensor::Plugin>> all;
  all.push_back(ping::New());
  all.push_back(pushsensor::New());
  return all;
}

}  // namespace bc::plugins
