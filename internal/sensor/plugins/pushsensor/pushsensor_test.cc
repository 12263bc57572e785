#include "sensor/plugins/pushsensor/pushsensor.h"

#include <gtest/gtest.h>

namespace bc::plugins {
namespace {

TEST(PushSensor, AlwaysUnknownWhateverTheInput) {
  auto p = pushsensor::New();
  EXPECT_EQ(p->Name(), "pushsensor");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (const auto& params : {sensor::Params{}, sensor::Params{{"x", "y"}}}) {
    for (const char* target : {"", "10.0.0.1"}) {
      auto r = p->Check(ctx, target, params);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, "unknown");
      EXPECT_EQ(r->value, 0);
      EXPECT_EQ(r->unit, "");
      EXPECT_TRUE(r->channels.empty());
      EXPECT_EQ(r->message, "pushsensor: awaiting external push");
    }
  }
}

}  // namespace
}  // namespace bc::plugins
