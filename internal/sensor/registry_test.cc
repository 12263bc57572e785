#include "sensor/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sensor/plugins/builtin.h"

namespace bc::sensor {
namespace {

class Named final : public Plugin {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  StatusOr<Result> Check(const Context&, const std::string&, const Params&) override {
    return Result{};
  }
  std::string Name() const override { return n_; }

 private:
  std::string n_;
};

TEST(Registry, FilledFromTheBuiltinTable) {
  RegisterAll(plugins::Builtin());
  const std::set<std::string_view> types(kPluginTypes.begin(), kPluginTypes.end());
  EXPECT_EQ(types.size(), 17u);
  auto names = List();
  ASSERT_FALSE(names.empty());
  for (const auto& n : names) {
    EXPECT_TRUE(types.contains(n)) << n << " is not a check type";
    ASSERT_NE(Get(n), nullptr);
    EXPECT_EQ(Get(n)->Name(), n);
  }
  // Every check type is built in, each once.
  EXPECT_EQ(names.size(), 17u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), types);
  // Lookups are exact.
  EXPECT_EQ(Get("PING"), nullptr);
  EXPECT_EQ(Get("nonesuch"), nullptr);
}

TEST(RegistryDeathTest, DuplicateNameStopsTheProgram) {
  EXPECT_EXIT(
      {
        Register(std::make_unique<Named>("dup-test"));
        Register(std::make_unique<Named>("dup-test"));
      },
      ::testing::ExitedWithCode(1), "sensor: plugin already registered: dup-test");
}

}  // namespace
}  // namespace bc::sensor
