// HTTPSource: the check list of this agent's sensor node from the control
// server ("GET <control>/api/sensors?sensor_node_id=<node>").
//
// Thread-safety: Fetch is called by the sync task only, but is safe from any
// thread; each call uses its own transfer.
#pragma once

#include <string>
#include <vector>

#include "sensor/configsync/configsync.h"

namespace bc::configsync {

class HTTPSource final : public Source {
 public:
  // `control_url` without trailing "/"; an empty `api_key` sends no
  // "X-API-Key" header.
  HTTPSource(std::string control_url, std::string api_key, std::string node_id);

  // Errors: "GET <url>: %w", "decode response: %w",
  // "auth error <code> from control (check CONTROL_API_KEY)",
  // "unexpected status <code> from control". Every request is limited to
  // 15 s and ends early when `ctx` ends.
  StatusOr<std::vector<sensor::CheckConfig>> Fetch(const Context& ctx) override;

 private:
  const std::string control_url_;
  const std::string api_key_;
  const std::string node_id_;
};

// Reads the control server's check list: a JSON array of objects with
// "sensor_id", "plugin_name", "target", "params" (texts) and
// "interval_seconds"; unknown members are ignored.
StatusOr<std::vector<sensor::CheckConfig>> DecodeCheckList(std::string_view body);

}  // namespace bc::configsync
