// Password hashing with bcrypt ("$2a$" hashes that PostgreSQL's pgcrypto
// `crypt` verifies too), and the bounded pool on which hashing and checking
// run.
//
// bcrypt reads at most 72 bytes of a password and stops at a NUL byte, so
// longer passwords and passwords holding NUL are refused rather than
// silently cut (ErrPasswordRefused, with a message a client can act on).
//
// PasswordHasher runs every hash and check on a few threads of its own,
// sized below the number of CPUs and running at a lower priority, so that
// a burst of sign-ins does not take the CPU from other requests. Callers block until their job is done or their context
// ends; at most `max_pending` callers wait or run at once, and further ones
// are turned away at once (ErrHasherBusy), so that a burst of sign-ins can
// never hold every thread that serves other requests.
//
// Thread-safety: the free functions are stateless; PasswordHasher is safe
// for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/worker_pool.h"

namespace bc::identity {

// The cost of every hash the system makes.
inline constexpr int kBcryptCost = 10;
// The longest password bcrypt reads whole.
inline constexpr size_t kMaxPasswordBytes = 72;

// A password that cannot be hashed faithfully: "password must be at most 72
// bytes", "password must not contain NUL characters". Tested by identity
// through the message-carrying wrapper.
const Error& ErrPasswordRefused();

// Checks a password before it is hashed anywhere (here or in the database).
Status CheckPasswordForm(std::string_view password);

// A bcrypt "$2a$" hash of `password` at `cost` with a fresh salt.
// ErrPasswordRefused, or "bcrypt: ..." when the library fails.
StatusOr<std::string> BcryptHash(std::string_view password, int cost = kBcryptCost);

// True when `password` hashes to `hash` (compared in constant time); false
// for a malformed hash or a refused password.
bool BcryptMatches(std::string_view password, std::string_view hash);

// The hasher has `max_pending` jobs already: "too many password checks in
// progress".
const Error& ErrHasherBusy();

class PasswordHasher {
 public:
  // `threads` 0 picks half the CPUs, at least one; `max_pending` 0 picks
  // twice the threads.
  explicit PasswordHasher(int threads = 0, int max_pending = 0);
  // Waits for running jobs; callers must be gone (a queued job is dropped).
  ~PasswordHasher() = default;
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // BcryptHash on the pool; the context's error when it ends first.
  StatusOr<std::string> Hash(const Context& ctx, std::string_view password);

  // BcryptMatches on the pool. Without a hash the password is compared
  // against the dummy hash and the answer is false, so an unknown account
  // costs the same time as a wrong password.
  StatusOr<bool> Matches(const Context& ctx, std::string_view password,
                         const std::optional<std::string>& hash);

  // Runs `work` on the pool and waits for it. The context's error when it
  // ends before the work has started (the work then never runs);
  // ErrHasherBusy when `max_pending` jobs are waiting or running already.
  Status Run(const Context& ctx, std::function<void()> work);

  int threads() const { return threads_; }
  // Jobs the pool has run to completion.
  uint64_t completed();
  // Jobs waiting or running.
  size_t pending();

 private:
  struct Job;

  const int threads_;
  const size_t max_pending_;
  std::mutex mu_;
  size_t pending_ = 0;  // jobs queued or running
  uint64_t completed_ = 0;
  WorkerPool pool_;  // last: its running jobs end before the rest goes
};

}  // namespace bc::identity
