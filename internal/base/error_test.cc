#include "base/error.h"

#include <gtest/gtest.h>

namespace bc {
namespace {

const Error& ErrSentinel() {
  static const Error& e = *new Error(Error::New("db: record not found"));
  return e;
}

TEST(Error, WrapKeepsIdentityAndText) {
  Error wrapped = Error::Wrap("DeviceGet", ErrSentinel());
  EXPECT_EQ(wrapped.Message(), "DeviceGet: db: record not found");
  EXPECT_TRUE(wrapped.Is(ErrSentinel()));
  Error twice = Error::Wrap("handler", wrapped);
  EXPECT_EQ(twice.Message(), "handler: DeviceGet: db: record not found");
  EXPECT_TRUE(Is(twice, ErrSentinel()));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_FALSE(wrapped.Is(twice));
}

TEST(Error, SameTextIsNotSameIdentity) {
  Error other = Error::New("db: record not found");
  EXPECT_EQ(other.Message(), ErrSentinel().Message());
  EXPECT_FALSE(other.Is(ErrSentinel()));
  EXPECT_FALSE(Error::Wrap("x", other).Is(ErrSentinel()));
}

TEST(Error, WrapfFormatsWithCause) {
  Error cause = Error::New("connection refused");
  Error e = Wrapf(cause, "db: call {}: {}", "\"device-g\"", cause.Message());
  EXPECT_EQ(e.Message(), "db: call \"device-g\": connection refused");
  EXPECT_TRUE(e.Is(cause));
  ASSERT_TRUE(e.Unwrap().has_value());
  EXPECT_TRUE(*e.Unwrap() == cause);
}

TEST(Error, CodeTravelsThroughWrapping) {
  Error pg = Error::New("duplicate key").WithCode("23505");
  Error e = Error::Wrap("DeviceCreate", pg);
  EXPECT_EQ(e.Code(), "23505");
  EXPECT_EQ(e.Message(), "DeviceCreate: duplicate key");
  EXPECT_EQ(Error::New("plain").Code(), "");
}

TEST(Error, StatusOrCarriesError) {
  auto f = [](bool ok) -> StatusOr<int> {
    if (ok) return 7;
    return Fail(Error::Wrap("Op", ErrSentinel()));
  };
  EXPECT_EQ(*f(true), 7);
  auto r = f(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrSentinel()));
  EXPECT_EQ(fmt::format("{}", r.error()), "Op: db: record not found");
}

}  // namespace
}  // namespace bc
