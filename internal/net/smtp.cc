#include "net/smtp.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "net/netio.h"

namespace bc::net {

namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// CR LF line ends throughout: a lone LF or CR becomes CR LF.
std::string CRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct Exchange {
  const std::string* data = nullptr;
  size_t pos = 0;
  bool need_auth = false;
  bool in_ehlo_reply = false;
  bool ehlo_ok = false;
  bool auth_offered = false;
  bool refused_no_auth = false;
};

int OnDebug(CURL*, curl_infotype type, char* text, size_t size, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  std::string_view s(text, size);
  if (type == CURLINFO_HEADER_OUT) {
    x->in_ehlo_reply = s.starts_with("EHLO");
    if (x->in_ehlo_reply) {
      x->ehlo_ok = false;
      x->auth_offered = false;
    }
  } else if (type == CURLINFO_HEADER_IN && x->in_ehlo_reply) {
    for (const auto& line : Split(s, '\n')) {
      if (line.size() < 4 || !line.starts_with("250")) continue;
      x->ehlo_ok = true;
      std::string_view ext = TrimSpace(std::string_view(line).substr(4));
      if (ext.size() >= 4 && EqualFold(ext.substr(0, 4), "AUTH")) x->auth_offered = true;
    }
  }
  return 0;
}

size_t OnRead(char* buf, size_t size, size_t n, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  if (x->pos == 0 && x->need_auth && x->ehlo_ok && !x->auth_offered) {
    x->refused_no_auth = true;
    return CURL_READFUNC_ABORT;
  }
  size_t take = std::min(size * n, x->data->size() - x->pos);
  std::memcpy(buf, x->data->data() + x->pos, take);
  x->pos += take;
  return take;
}

struct TransferResult {
  CURLcode code = CURLE_OK;
  std::optional<Error> ctx_err;  // set when the context ended it
  std::string detail;            // libcurl's error text when code != CURLE_OK
};

// Runs the configured easy handle to its end on a multi handle of its own,
// woken at once when the context ends.
TransferResult PerformTransfer(const Context& ctx, CURL* easy) {
  TransferResult out;
  if (auto err = ctx.Err()) {  // nothing leaves once the context has ended
    out.ctx_err = *err;
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  ScopedSigpipeBlock no_sigpipe;  // a peer that closes a TLS connection must not end the process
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
  out.code = code;
  if (code != CURLE_OK) out.detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
  return out;
}

bool IsLocal(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace

Status SendMail(const Context& ctx, const SmtpMessage& m, const SmtpOptions& opts) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  std::string host = m.host.find(':') != std::string::npos ? "[" + m.host + "]" : m.host;
  std::string url = (m.implicit_tls ? "smtps://" : "smtp://") + host + ":" + m.port + "/localhost";
  std::string data = CRLF(m.data);
  Exchange x;
  x.data = &data;
  x.need_auth = m.auth.has_value();

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return Fail(Error::New("smtp: curl_easy_init failed"));
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(10'000, static_cast<long>(opts.timeout.count())));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  if (!opts.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (!m.implicit_tls) {
    bool must_encrypt = m.auth && !IsLocal(m.host);
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(must_encrypt ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  }
  if (m.auth) {
    curl_easy_setopt(e, CURLOPT_USERNAME, m.auth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, m.auth->second.c_str());
    curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  std::string from = "<" + m.from + ">";
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, SlistFree> rcpt;
  for (const auto& r : m.recipients) rcpt.reset(curl_slist_append(rcpt.release(), ("<" + r + ">").c_str()));
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &x);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &OnDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &x);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);

  auto r = PerformTransfer(ctx, e);
  if (r.ctx_err) return Fail(Wrapf(*r.ctx_err, "smtp: {}", r.ctx_err->Message()));
  if (x.refused_no_auth) return Fail(Error::New("smtp: server doesn't support AUTH"));
  if (r.code == CURLE_USE_SSL_FAILED && m.auth) {
    return Fail(Error::New("smtp: the server offers no STARTTLS; credentials are not sent unencrypted"));
  }
  if (r.code != CURLE_OK) return Fail(Errorf("smtp: {}", r.detail));
  return Ok();
}

}  // namespace bc::net
