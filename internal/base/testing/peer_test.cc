#include "base/testing/peer.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace bc::testing {
namespace {

void MissingPeer() { BC_PEER_MISSING() << "slapd did not start: no /usr/sbin/slapd"; }
void MissingRootPeer() { BC_ROOT_PEER_MISSING() << "no ping mode enabled"; }

// A peer that is missing skips the test, or fails it when the run requires
// every peer, with the reason either way.
TEST(PeerMissing, SkipsByHandFailsWhenTheRunRequiresEveryPeer) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* require;  // BRINDLECOT_TEST_REQUIRE_PEERS, null: unset
    void (*missing)();
    bool fails;
  };
  const Case cases[] = {
      {nullptr, MissingPeer, false},
      {"", MissingPeer, false},
      {"0", MissingPeer, false},
      {"1", MissingPeer, true},
      {nullptr, MissingRootPeer, false},
      {"1", MissingRootPeer, root},
  };
  const char* saved = std::getenv(kRequirePeersEnv);
  const std::string saved_value = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.require != nullptr ? c.require : "(unset)");
    if (c.require != nullptr) {
      setenv(kRequirePeersEnv, c.require, 1);
    } else {
      unsetenv(kRequirePeersEnv);
    }
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      c.missing();
    }
    ASSERT_EQ(results.size(), 1);
    const ::testing::TestPartResult& r = results.GetTestPartResult(0);
    EXPECT_EQ(r.fatally_failed(), c.fails);
    EXPECT_EQ(r.skipped(), !c.fails);
    const std::string reason =
        c.missing == MissingPeer ? "slapd did not start: no /usr/sbin/slapd" : "no ping mode enabled";
    EXPECT_NE(std::string(r.message()).find(reason), std::string::npos) << r.message();
    if (c.fails) {
      EXPECT_NE(std::string(r.message()).find(kRequirePeersEnv), std::string::npos) << r.message();
    }
  }
  if (saved != nullptr) {
    setenv(kRequirePeersEnv, saved_value.c_str(), 1);
  } else {
    unsetenv(kRequirePeersEnv);
  }
}

}  // namespace
}  // namespace bc::testing
