// Password hashing with bcrypt ("$2a$" hashes that PostgreSQL's pgcrypto
// `crypt` verifies too), and the bounded pool on which hashing and checking
// run.
//
// bcrypt reads at most 72 bytes of a password and stops at a NUL byte, so
// longer passwords and passwords holding NUL are refused rather than
// silently cut (ErrPasswordRefused, with a message a client can act on).
//
// PasswordHasher runs every hash and check on a few threads of its own,
// sized below the number of CPUs, so that a burst of sign-ins neither
// occupies every core nor the threads that serve other requests for longer
// than the wait. Callers block until their job is done or their context
// ends; the pool's queue is bounded by its callers (one job each).
//
// Thread-safety: the free functions are stateless; PasswordHasher is safe
// for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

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

class PasswordHasher {
 public:
  // `threads` 0 picks half the CPUs, at least one. Makes the dummy hash
  // that checks of accounts without a hash compare against.
  explicit PasswordHasher(int threads = 0);
  ~PasswordHasher();  // lets queued jobs finish, then joins
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // BcryptHash on the pool; the context's error when it ends first.
  StatusOr<std::string> Hash(const Context& ctx, std::string_view password);

  // BcryptMatches on the pool. Without a hash the password is compared
  // against the dummy hash and the answer is false, so an unknown account
  // costs the same time as a wrong password.
  StatusOr<bool> Matches(const Context& ctx, std::string_view password,
                         const std::optional<std::string>& hash);

  int threads() const { return static_cast<int>(threads_.size()); }
  // Jobs the pool has run to completion (hashes and checks).
  uint64_t completed();

 private:
  struct Job;
  // Runs `work` on the pool and waits for it under `ctx`.
  Status Run(const Context& ctx, std::function<void()> work);
  void Loop();

  std::string dummy_hash_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  uint64_t completed_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace bc::identity
