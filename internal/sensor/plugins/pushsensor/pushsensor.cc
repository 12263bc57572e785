#include "sensor/plugins/pushsensor/pushsensor.h"

#include "sensor/plugins/common/params.h"

namespace bc::plugins::pushsensor {

namespace {

class Plugin final : public sensor::Plugin {
 public:
  StatusOr<sensor::Result> Check(const Context&, const std::string&,
                                 const sensor::Params&) override {
    return Unknown("pushsensor: awaiting external push");
  }
  std::string Name() const override { return "pushsensor"; }
};

}  // namespace

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::pushsensor
