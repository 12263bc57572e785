// DBConfigSource: the check list straight from the shared database
// (single-box mode), built by the same rules as the control server's list.
#pragma once

#include <string>
#include <vector>

#include "db/db.h"
#include "db/records.h"
#include "sensor/configsync/configsync.h"

namespace bc::sensorapp {

// "exec", "httpjson", "promscrape" and "pushsensor" get their whole stored
// configuration as the parameter "config_json".
bool IsCustomScriptPlugin(std::string_view plugin);

// One check from one row of the node's check list: the device address as
// target, unless the normalised configuration gives one, and its parameters.
sensor::CheckConfig CheckFromNodeConfig(const db::NodeCheckConfig& row);

class DBConfigSource final : public configsync::Source {
 public:
  // `node_id` may be empty: then only sensors bound to no node are listed.
  DBConfigSource(db::DB& db, std::string node_id) : db_(db), node_id_(std::move(node_id)) {}
  StatusOr<std::vector<sensor::CheckConfig>> Fetch(const Context& ctx) override;

 private:
  db::DB& db_;
  const std::string node_id_;
};

}  // namespace bc::sensorapp
