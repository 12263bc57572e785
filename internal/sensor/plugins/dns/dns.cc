#include "sensor/plugins/dns/dns.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "net/netio.h"
#include "net/resolve.h"
#include "sensor/plugins/common/params.h"

namespace bc::plugins::dns {

namespace {

// One raw query and its answer.
struct Query {
  bool done = false;
  int status = ARES_ECANCELLED;
  std::string answer;
};

void OnAnswer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && abuf && alen > 0) q->answer.assign(reinterpret_cast<char*>(abuf), alen);
}

std::string WithDot(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

class Lookup {
 public:
  Lookup(net::Resolver& r, const net::CancelFd& cancel, net::Deadline until, std::string name)
      : r_(r), cancel_(cancel), until_(until), name_(std::move(name)) {}

  StatusOr<std::vector<std::string>> Run(const std::string& type) {
    std::string t = ToLower(type);
    if (t == "a" || t == "aaaa") {
      auto ips = r_.LookupIP(cancel_, name_, until_);
      if (!ips) return Fail(ips.error());
      std::vector<std::string> out;
      for (const auto& ip : *ips)
        if (t == "a" || !ip.IsV4()) out.push_back(ip.Text());
      return out;
    }
    if (t == "mx") return MX();
    if (t == "txt") return TXT();
    if (t == "cname") return CNAME();
    return Fail(Errorf("unsupported record type {}", Quote(type)));
  }

 private:
  StatusOr<std::string> Ask(int type) {
    Query q;
    ares_search(r_.channel(), name_.c_str(), ns_c_in, type, OnAnswer, &q);
    auto w = r_.Run(cancel_, until_);
    if (w != net::WaitResult::kReady) return Fail(r_.LimitError(cancel_, w, name_));
    if (!q.done) return Fail(Errorf("lookup {}{}: query did not complete", name_, r_.where()));
    if (q.status != ARES_SUCCESS) return Fail(Failure(q.status));
    return std::move(q.answer);
  }

  Error Failure(int status) const {
    return Errorf("lookup {}{}: {}", name_, r_.where(), ares_strerror(status));
  }

  const unsigned char* Bytes(const std::string& s) const {
    return reinterpret_cast<const unsigned char*>(s.data());
  }

  StatusOr<std::vector<std::string>> MX() {
    auto ans = Ask(ns_t_mx);
    if (!ans) return Fail(ans.error());
    ares_mx_reply* mx = nullptr;
    int rc = ares_parse_mx_reply(Bytes(*ans), static_cast<int>(ans->size()), &mx);
    if (rc != ARES_SUCCESS) return Fail(Failure(rc));
    std::vector<std::pair<unsigned short, std::string>> items;
    for (auto* m = mx; m; m = m->next) items.emplace_back(m->priority, WithDot(m->host));
    ares_free_data(mx);
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [pref, host] : items) out.push_back(fmt::format("{}({})", host, pref));
    return out;
  }

  StatusOr<std::vector<std::string>> TXT() {
    auto ans = Ask(ns_t_txt);
    if (!ans) return Fail(ans.error());
    ares_txt_ext* txt = nullptr;
    int rc = ares_parse_txt_reply_ext(Bytes(*ans), static_cast<int>(ans->size()), &txt);
    if (rc != ARES_SUCCESS) return Fail(Failure(rc));
    std::vector<std::string> out;
    for (auto* t = txt; t; t = t->next) {
      std::string piece(reinterpret_cast<const char*>(t->txt), t->length);
      // The strings of one record form one text.
      if (t->record_start || out.empty())
        out.push_back(std::move(piece));
      else
        out.back() += piece;
    }
    ares_free_data(txt);
    return out;
  }

  // The canonical name: the end of the name's alias chain, found through its
  // address records (a name without aliases is its own canonical name).
  StatusOr<std::vector<std::string>> CNAME() {
    auto ans = Ask(ns_t_a);
    hostent* host = nullptr;
    int rc;
    if (ans) {
      rc = ares_parse_a_reply(Bytes(*ans), static_cast<int>(ans->size()), &host, nullptr, nullptr);
    } else {
      if (cancel_.ctx().Done() || ans.error().Is(net::ErrIOTimeout())) return Fail(ans.error());
      auto six = Ask(ns_t_aaaa);
      if (!six) return Fail(ans.error());
      rc = ares_parse_aaaa_reply(Bytes(*six), static_cast<int>(six->size()), &host, nullptr, nullptr);
    }
    if (rc != ARES_SUCCESS) return Fail(Failure(rc));
    std::string canonical = host && host->h_name ? host->h_name : name_;
    ares_free_hostent(host);
    return std::vector<std::string>{WithDot(canonical)};
  }

  net::Resolver& r_;
  const net::CancelFd& cancel_;
  net::Deadline until_;
  std::string name_;
};

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "dns"; }
  // Waits only through the shared socket helpers.
  bool RunsOnFibers() const override { return true; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    std::string type = PlainText(params, "record_type", "A");
    std::string expected = PlainText(params, "expected_value", "");
    std::string server = PlainText(params, "resolver", "");
    int64_t timeout_ms = PositiveInt(params, "timeout_ms", 5000);

    net::CancelFd cancel(ctx);
    net::Deadline until = net::Clock::now() + LimitMillis(timeout_ms);
    auto start = net::Clock::now();
    auto elapsed = [&] {
      return Millis(std::chrono::duration_cast<std::chrono::nanoseconds>(net::Clock::now() - start).count());
    };
    auto failed = [&](const Error& e) {
      double ms = elapsed();
      return MakeResult("crit", ms, "ms",
                        fmt::format("DNS {} lookup for {} failed: {}", type, Quote(target), e.Message()));
    };

    StatusOr<std::unique_ptr<net::Resolver>> resolver =
        server.empty() ? net::Resolver::System()
                       : net::Resolver::Server(cancel, server.find(':') == std::string::npos ? server + ":53" : server,
                                          until);
    start = net::Clock::now();
    if (!resolver) return failed(resolver.error());
    auto answers = Lookup(**resolver, cancel, until, target).Run(type);
    double ms = elapsed();
    if (!answers) return failed(answers.error());
    if (!expected.empty() &&
        std::none_of(answers->begin(), answers->end(),
                     [&](const std::string& a) { return a.find(expected) != std::string::npos; }))
      return MakeResult("crit", ms, "ms",
                        fmt::format("DNS {} for {}: expected {} not in results {}", type, Quote(target),
                                    Quote(expected), FormatList(*answers)));
    return MakeResult("ok", ms, "ms",
                      fmt::format("DNS {} {} in {}ms: {}", type, Quote(target), Fixed(ms, 1), FormatList(*answers)));
  }
};

}  // namespace

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::dns
