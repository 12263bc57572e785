#include "crypto/mac.h"

#include <gtest/gtest.h>

namespace bc::crypto {
namespace {

// Test cases 1, 2 and 6 of RFC 4231; the last has a key longer than a block.
// Each thread keeps the keyed states of its last key: the key changes from
// one call to the next, and the same key comes again.
TEST(HmacSha256, KnownVectors) {
  struct Case {
    std::string key, data, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.hex) << c.data;
      EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.hex) << c.data << " (same key again)";
      EXPECT_EQ(HmacSha256(c.key, c.data).size(), 32u);
    }
  }
  EXPECT_EQ(HmacSha256Hex("", "").size(), 64u);
}

}  // namespace
}  // namespace bc::crypto
