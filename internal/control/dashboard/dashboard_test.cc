#include "control/dashboard/dashboard.h"

#include <gtest/gtest.h>

namespace bc::control {
namespace {

TEST(FileTree, TheCompiledTreeHoldsAnIndexPage) {
  auto sub = http::FileTree(DashboardFiles()).Sub(kDashboardRoot);
  ASSERT_TRUE(sub.has_value());
  const std::string_view* index = sub->Open("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->find("<div id=\"root\"></div>"), std::string_view::npos);
  EXPECT_NE(index->find("<title>Brindlecot</title>"), std::string_view::npos);
}

}  // namespace
}  // namespace bc::control
