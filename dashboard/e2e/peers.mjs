// What a browser test does when a prerequisite is missing (a variable that
// CTest and scripts/test set, a peer they start). Run by hand, the tests
// skip with the reason. scripts/test exports BRINDLECOT_TEST_REQUIRE_PEERS=1:
// a missing prerequisite is then a fault and fails the run with the reason,
// since a skipped test counts as passed. `rootOnly`: a prerequisite that only
// root can have, required only when the test runs as root.
export function skipOrFail(reason, { rootOnly = false } = {}) {
  if (!reason) return false;
  const require = process.env.BRINDLECOT_TEST_REQUIRE_PEERS;
  if (require && require !== '0' && (!rootOnly || process.getuid?.() === 0)) {
    throw new Error(
      `a prerequisite of these tests is missing, and this run requires every one (BRINDLECOT_TEST_REQUIRE_PEERS, set by scripts/test): ${reason}`,
    );
  }
  return reason;
}
