#include "base/base64.h"

#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(Base64, URLFormHasNoPaddingAndTheURLAlphabet) {
  EXPECT_EQ(Base64URLEncode(""), "");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLEncode("fo"), "Zm8");
  EXPECT_EQ(Base64URLEncode("foo"), "Zm9v");
  EXPECT_EQ(Base64URLEncode("\xfb\xff\xfe"), "-__-");
}

TEST(Base64, StandardFormIsPaddedWithTheStandardAlphabet) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("\xfb\xff\xfe"), "+//+");
}

TEST(Base64, ReadsEitherAlphabetWithOrWithoutPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"Zm9vYg==", "foob"},
      {"Zm9vYg", "foob"},
      {"-__-", "\xfb\xff\xfe"},
      {"+//+", "\xfb\xff\xfe"},
      {"", ""},
      {"Zm9vYg=", std::nullopt},    // padding short of a whole quad
      {"Zm9v=Yg", std::nullopt},    // padding inside
      {"Zm9vY", std::nullopt},      // a length no encoding has
      {"Zm9vYh", std::nullopt},     // unused bits set
      {"+_8A", std::nullopt},       // both alphabets
      {"Zm9v Yg", std::nullopt},    // blank
      {"Zg===", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeAny(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace bc
