// Test support: what a test does when a peer it needs is missing.
//
// A peer is a server the test starts from a Debian package (PostgreSQL,
// nats-server, slapd, snmpd, redis-server, sshd, the SMTP sink, the
// identity-provider and push stand-ins, ...), a variable that scripts/test
// exports (the test cluster's URL, the discovery namespaces), or a right that
// only root has (raw ICMP sockets, mounts, network namespaces).
//
// Run by hand without the peer, the test skips with the reason. scripts/test
// installs every package and starts every server, and exports
// BRINDLECOT_TEST_REQUIRE_PEERS=1: a missing peer is then a fault, and the
// test fails with the reason instead of skipping (CTest counts a skip as a
// pass, so the test would silently drop out of the run). A peer that only
// root can have is required only when the test runs as root.
//
// Use in place of GTEST_SKIP(), inside a void function (a test body, SetUp):
//
//   if (!sink.ok()) BC_PEER_MISSING() << sink.why();
//   if (modes.empty()) BC_ROOT_PEER_MISSING() << "no ping mode enabled";
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace bc::testing {

inline constexpr const char* kRequirePeersEnv = "BRINDLECOT_TEST_REQUIRE_PEERS";

// Whether this run demands every peer (`root_only`: a peer that only root
// can have).
inline bool PeersRequired(bool root_only) {
  const char* v = std::getenv(kRequirePeersEnv);
  if (v == nullptr || std::string_view(v).empty() || std::string_view(v) == "0") return false;
  return !root_only || ::geteuid() == 0;
}

inline ::testing::TestPartResult::Type PeerMissingResult(bool root_only) {
  return PeersRequired(root_only) ? ::testing::TestPartResult::kFatalFailure
                                  : ::testing::TestPartResult::kSkip;
}

inline const char* PeerMissingSummary(bool root_only) {
  return PeersRequired(root_only)
             ? "Failed: a peer of this test is missing, and this run requires every peer "
               "(BRINDLECOT_TEST_REQUIRE_PEERS, set by scripts/test)"
             : "Skipped";
}

}  // namespace bc::testing

#define BC_PEER_MISSING_AS_(root_only)                                                  \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::bc::testing::PeerMissingSummary(root_only), \
                           ::bc::testing::PeerMissingResult(root_only))

// Skips the test, or fails it when the run requires every peer; the reason
// is streamed after it.
#define BC_PEER_MISSING() BC_PEER_MISSING_AS_(false)
// The same for a peer that only root can have.
#define BC_ROOT_PEER_MISSING() BC_PEER_MISSING_AS_(true)
