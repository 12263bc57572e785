#include "notify/curl_transfer.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace bc::notify {

namespace {

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Blocks SIGPIPE on this thread and drops one raised meanwhile.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set_, &old);
    was_blocked_ = sigismember(&old, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (was_blocked_) return;
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      sigtimedwait(&set_, nullptr, &zero);
    }
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

 private:
  sigset_t set_;
  bool was_blocked_ = false;
};

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

TransferResult PerformTransfer(const Context& ctx, CURL* easy) {
  TransferResult out;
  if (auto err = ctx.Err()) {  // nothing leaves once the context has ended
    out.ctx_err = *err;
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  SigpipeBlock no_sigpipe;
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  CURLM* m = multi.get();
  curl_multi_add_handle(m, easy);
  CURLcode code = CURLE_OK;
  bool ended = false;
  {
    auto hook = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      curl_multi_perform(m, &running);
      if (running == 0) break;
      if (ctx.Done()) {
        ended = true;
        break;
      }
      int wait_ms = 1000;
      if (auto left = ctx.Remaining()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
        if (ms < wait_ms) wait_ms = static_cast<int>(ms);
      }
      curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (ended) {
    out.ctx_err = ctx.Err().value_or(ErrCanceled());
    return out;
  }
  out.code = static_cast<int>(code);
  if (code != CURLE_OK) out.detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
  return out;
}

}  // namespace bc::notify
