// What a notification needs of the alert being delivered. Filled by alert
// delivery from the store; a channel test sends it empty. Fields the store
// holds empty stay empty (the zero instant for the trigger time).
#pragma once

#include <string>

#include "base/timefmt.h"

namespace bc::notify {

struct AlertMeta {
  std::string alert_id;
  std::string device_name;
  std::string device_address;
  std::string sensor_name;
  std::string status;  // the alert's state
  Time triggered_at;
};

}  // namespace bc::notify
