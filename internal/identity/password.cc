#include "identity/password.h"

#include <crypt.h>

#include <algorithm>
#include <memory>

#include "crypto/digest.h"

namespace bc::identity {

const Error& ErrPasswordRefused() {
  static const Error e = Error::New("password refused");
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

// One job of the pool: run once unless its caller gave up first.
struct PasswordHasher::Job {
  std::function<void()> work;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  bool abandoned = false;
};

PasswordHasher::PasswordHasher(int threads) {
  if (threads <= 0) {
    threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  }
  // Any password will do: nothing ever matches on this path.
  auto random = crypto::RandomHex(16);
  auto dummy = BcryptHash(random.value_or("dummy-password-for-timing"));
  dummy_hash_ = dummy.value_or("");
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

PasswordHasher::~PasswordHasher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void PasswordHasher::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    bool run = false;
    {
      std::lock_guard jl(job->mu);
      run = !job->abandoned;
      job->started = run;
    }
    if (run) job->work();
    lk.lock();
    if (run) ++completed_;
    lk.unlock();
    {
      std::lock_guard jl(job->mu);
      job->done = true;
    }
    job->cv.notify_all();
    lk.lock();
  }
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
    queue_.push_back(job);
  }
  cv_.notify_one();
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
  const std::string& against = hash ? *hash : dummy_hash_;
  if (auto st = Run(ctx, [&] { match = BcryptMatches(pw, against); }); !st) return Fail(st.error());
  return hash.has_value() && match;
}

}  // namespace bc::identity
