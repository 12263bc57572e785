#include "sensor/registry.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"

namespace bc::sensor {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<Plugin>, std::less<>> plugins;
};

// Never destroyed: plugins must outlive every thread that may still run one.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void Register(std::unique_ptr<Plugin> plugin) {
  auto& r = registry();
  std::string name = plugin->Name();
  std::unique_lock lk(r.mu);
  if (r.plugins.contains(name)) {
    LogLine("sensor: plugin already registered: " + name);
    std::_Exit(1);
  }
  r.plugins.emplace(std::move(name), std::move(plugin));
}

void RegisterAll(std::vector<std::unique_ptr<Plugin>> table) {
  for (auto& p : table) Register(std::move(p));
}

Plugin* Get(std::string_view name) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.plugins.find(name);
  return it == r.plugins.end() ? nullptr : it->second.get();
}

std::vector<std::string> List() {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  std::vector<std::string> out;
  out.reserve(r.plugins.size());
  for (const auto& [name, p] : r.plugins) out.push_back(name);
  return out;
}

}  // namespace bc::sensor
