// Test support: the network namespaces that scripts/netns-discovery creates
// (its header comment holds the plan of addresses the tests rely on).
//
// The namespaces are named "PREFIX-<name>", PREFIX coming from
// BRINDLECOT_TEST_DISCOVERY_NETNS (scripts/test sets "bcdi-<tag>"). The test
// process itself stays where it is, so it keeps reaching the test database;
// RunInNamespace runs a piece of the test on a thread of its own inside one
// namespace, with that namespace's hosts file and resolv.conf put over the
// system's in a mount namespace of the thread's own, as `ip netns exec`
// does. Threads that piece starts (a scan's workers) inherit both.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace bc::discovery::testing {

inline constexpr const char* kNetnsEnv = "BRINDLECOT_TEST_DISCOVERY_NETNS";

// Why the namespace tests cannot run here (not root, no namespaces
// configured or present); empty when they can.
std::string SkipReason();

// Runs `fn` on a thread of its own inside the namespace "PREFIX-<name>" and
// waits for it.
Status RunInNamespace(const std::string& name, const std::function<void()>& fn);

}  // namespace bc::discovery::testing

// Skips the current test when the namespaces are not available; fails it
// under scripts/test run as root. A test that uses it includes
// base/testing/peer.h, which this header leaves to it: the discovery
// benchmark, no test, includes this header too.
#define BC_REQUIRE_NETNS()                                                      \
  do {                                                                          \
    if (auto reason = ::bc::discovery::testing::SkipReason(); !reason.empty()) \
      BC_ROOT_PEER_MISSING() << reason;                                         \
  } while (0)
