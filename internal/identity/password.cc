#include "identity/password.h"

#include <crypt.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>

#include "crypto/digest.h"

namespace bc::identity {

const Error& ErrPasswordRefused() {
  static const Error& e = *new Error(Error::New("password refused"));
  return e;
}

Status CheckPasswordForm(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Fail(Error::WrapText("password must be at most 72 bytes", ErrPasswordRefused()));
  }
  if (password.find('\0') != std::string_view::npos) {
    return Fail(Error::WrapText("password must not contain NUL characters", ErrPasswordRefused()));
  }
  return Ok();
}

StatusOr<std::string> BcryptHash(std::string_view password, int cost) {
  if (auto st = CheckPasswordForm(password); !st) return Fail(st.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return Fail(Error::New("bcrypt: cannot make a salt"));
  }
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return Fail(Error::New("bcrypt: hashing failed"));
  return std::string(out);
}

bool BcryptMatches(std::string_view password, std::string_view hash) {
  if (!CheckPasswordForm(password) || hash.empty() || hash.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password), setting(hash);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  return crypto::ConstantTimeEqual(out, hash);
}

namespace {

// The nice value of the pool's threads.
constexpr int kHasherNice = 10;

// The hash that checks of accounts without one compare against: one per
// process, made by the first such check (on a pool thread).
const std::string& DummyHash() {
  static const std::string hash = [] {
    // Any password will do: nothing ever matches on this path.
    auto random = crypto::RandomHex(16);
    return BcryptHash(random.value_or("dummy-password-for-timing")).value_or("");
  }();
  return hash;
}

}  // namespace

// One job of the pool: run once unless its caller gave up first.
struct PasswordHasher::Job {
  std::function<void()> work;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  bool abandoned = false;
};

const Error& ErrHasherBusy() {
  static const Error& e = *new Error(Error::New("too many password checks in progress"));
  return e;
}

namespace {

int DefaultThreads(int threads) {
  if (threads > 0) return threads;
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
}

// Hashing is CPU work that nobody watches tick by: on a busy machine the
// threads that answer requests go first. Linux keeps the nice value per
// thread, and the pool's threads serve only the hasher. Failure leaves the
// default.
void LowerThisThreadsPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kHasherNice);
}

}  // namespace

PasswordHasher::PasswordHasher(int threads, int max_pending)
    : threads_(DefaultThreads(threads)),
      max_pending_(static_cast<size_t>(max_pending > 0 ? max_pending : 2 * threads_)),
      pool_(threads_, 0, "password-hasher") {}

size_t PasswordHasher::pending() {
  std::lock_guard lk(mu_);
  return pending_;
}

uint64_t PasswordHasher::completed() {
  std::lock_guard lk(mu_);
  return completed_;
}

Status PasswordHasher::Run(const Context& ctx, std::function<void()> work) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  {
    std::lock_guard lk(mu_);
    if (pending_ >= max_pending_) return Fail(ErrHasherBusy());
    ++pending_;
  }
  pool_.Submit([this, job] {
    bool run = false;
    {
      std::lock_guard jl(job->mu);
      run = !job->abandoned;
      job->started = run;
    }
    if (run) {
      LowerThisThreadsPriority();
      job->work();
    }
    {
      std::lock_guard lk(mu_);
      if (run) ++completed_;
      --pending_;
    }
    {
      std::lock_guard jl(job->mu);
      job->done = true;
    }
    job->cv.notify_all();
  });
  auto hook = ctx.OnCancel([job] {
    std::lock_guard jl(job->mu);
    job->cv.notify_all();
  });
  std::unique_lock jl(job->mu);
  job->cv.wait(jl, [&] { return job->done || (ctx.Done() && !job->started); });
  if (job->done && job->started) return Ok();
  // Given up before it started: the pool skips it.
  job->abandoned = true;
  return Fail(ctx.Err().value_or(ErrCanceled()));
}

StatusOr<std::string> PasswordHasher::Hash(const Context& ctx, std::string_view password) {
  if (auto st = CheckPasswordForm(password); !st) return Fail(st.error());
  StatusOr<std::string> out = Fail(ErrCanceled());
  std::string pw(password);
  if (auto st = Run(ctx, [&] { out = BcryptHash(pw); }); !st) return Fail(st.error());
  return out;
}

StatusOr<bool> PasswordHasher::Matches(const Context& ctx, std::string_view password,
                                       const std::optional<std::string>& hash) {
  bool match = false;
  std::string pw(password);
  auto check = [&] { match = BcryptMatches(pw, hash ? *hash : DummyHash()); };
  if (auto st = Run(ctx, check); !st) return Fail(st.error());
  return hash.has_value() && match;
}

}  // namespace bc::identity
