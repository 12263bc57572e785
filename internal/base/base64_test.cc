#include "base/base64.h"

#include <gtest/gtest.h>

namespace bc {
namespace {

// The URL form has no padding and the URL alphabet; the standard form is
// padded with the standard alphabet.
TEST(Base64, EncodesInBothForms) {
  struct Case {
    const char* data;
    const char* url;
    const char* standard;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "-__-", "+//+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.data), c.url) << c.data;
    EXPECT_EQ(Base64Encode(c.data), c.standard) << c.data;
  }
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
