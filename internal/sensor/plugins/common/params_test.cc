#include "sensor/plugins/common/params.h"

#include <gtest/gtest.h>

namespace bc::plugins {
namespace {

TEST(Params, IntegerRules) {
  struct Case {
    const char* text;
    int64_t positive, trimmed_positive, digits, signed_, trimmed_signed;
  } cases[] = {
      // default is 7 for every rule
      {"5", 5, 5, 5, 5, 5},
      {" 2000", 7, 2000, 2000, 7, 2000},
      {"+3", 3, 3, 7, 3, 3},
      {"3x", 7, 7, 7, 7, 7},
      {"0", 7, 7, 7, 0, 0},
      {"-4", 7, 7, 7, -4, -4},
      {"", 7, 7, 7, 7, 7},
      {"99999999999999999999", 7, 7, 7, 7, 7},
  };
  for (const auto& c : cases) {
    sensor::Params p{{"k", c.text}};
    EXPECT_EQ(PositiveInt(p, "k", 7), c.positive) << c.text;
    EXPECT_EQ(TrimmedPositiveInt(p, "k", 7), c.trimmed_positive) << c.text;
    EXPECT_EQ(DigitCount(p, "k", 7), c.digits) << c.text;
    EXPECT_EQ(SignedInt(p, "k", 7), c.signed_) << c.text;
    EXPECT_EQ(TrimmedSignedInt(p, "k", 7), c.trimmed_signed) << c.text;
  }
  EXPECT_EQ(PositiveInt({}, "k", 7), 7);
}

TEST(Params, TextSwitchAndDecimal) {
  sensor::Params p{{"a", " x "}, {"b", ""}, {"on", "YES"}, {"bad", "true "}, {"off", "0"},
                   {"d", " 1.5e2 "}, {"nan", "nan"}, {"hex", "0x10"}};
  EXPECT_EQ(PlainText(p, "a", "def"), " x ");
  EXPECT_EQ(PlainText(p, "b", "def"), "def");
  EXPECT_EQ(TrimmedText(p, "a", "def"), "x");
  EXPECT_TRUE(Switch(p, "on", false));
  EXPECT_FALSE(Switch(p, "bad", false));
  EXPECT_FALSE(Switch(p, "off", true));
  EXPECT_DOUBLE_EQ(DecimalNumber(p, "d", 0), 150);
  EXPECT_DOUBLE_EQ(DecimalNumber(p, "nan", 3), 3);
  EXPECT_DOUBLE_EQ(DecimalNumber(p, "hex", 3), 3);
}

TEST(Params, HostPortAndFormats) {
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("db1", 443), "db1:443");
  EXPECT_EQ(Sig4(12345.6), "1.235e+04");
  EXPECT_EQ(Sig4(0.5), "0.5");
  EXPECT_EQ(Sig4(0.00001234), "1.234e-05");
  EXPECT_EQ(Fixed(2.25, 1), "2.2");
  EXPECT_EQ(Fixed(99.5, 0), "100");
}

TEST(Params, LimitsStayWithinTenYears) {
  EXPECT_EQ(LimitMillis(2500).count(), 2500);
  EXPECT_EQ(LimitMillis(-1).count(), -1);
  EXPECT_EQ(LimitSeconds(15).count(), 15);
  auto far = LimitMillis(INT64_MAX);
  EXPECT_GT(far, std::chrono::hours(24 * 365 * 9));
  EXPECT_LT(std::chrono::steady_clock::now(), std::chrono::steady_clock::now() + far);
  EXPECT_LT(LimitSeconds(INT64_MIN), std::chrono::seconds(0));
  EXPECT_GT(std::chrono::steady_clock::now() + LimitSeconds(INT64_MAX), std::chrono::steady_clock::now());
}

TEST(Params, ConfigJSON) {
  auto blank = DecodeConfigJSON({{"config_json", "   "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "config_json param is required");
  EXPECT_EQ(DecodeConfigJSON({}).error().Message(), "config_json param is required");
  auto bad = DecodeConfigJSON({{"config_json", "{"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode: "));
  auto ok = DecodeConfigJSON({{"config_json", R"({"Command":"x","TIMEOUT_SECONDS":3})"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*FieldString(*ok, "command"), "x");
  EXPECT_EQ(*FieldInt(*ok, "timeout_seconds"), 3);
  EXPECT_EQ(*FieldString(*ok, "missing"), "");
  EXPECT_FALSE(FieldBool(*ok, "command").has_value());
}

}  // namespace
}  // namespace bc::plugins
