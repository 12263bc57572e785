#include "db/pg.h"

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "base/strings.h"

namespace bc::db {

namespace {

bool IsPoolKey(std::string_view k) {
  return k == "pool_max_conns" || k == "pool_min_conns" || k == "pool_max_conn_lifetime" ||
         k == "pool_max_conn_idle_time" || k == "pool_health_check_period" ||
         k == "pool_max_conn_lifetime_jitter";
}

// Durations in pool settings: Go duration texts ("1h", "30m", "90s") or
// plain seconds.
std::optional<std::chrono::seconds> ParseDurationText(std::string_view s) {
  long long n;
  if (ParseInt64(s, n)) return std::chrono::seconds(n);
  long long total = 0;
  size_t i = 0;
  if (s.empty()) return std::nullopt;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i) return std::nullopt;
    long long v = std::atoll(std::string(s.substr(i, j - i)).c_str());
    size_t k = j;
    while (k < s.size() && !(s[k] >= '0' && s[k] <= '9')) ++k;
    auto unit = s.substr(j, k - j);
    if (unit == "h") {
      total += v * 3600;
    } else if (unit == "m") {
      total += v * 60;
    } else if (unit == "s") {
      total += v;
    } else if (unit == "ms" || unit == "us" || unit == "ns") {
      // below a second: rounds to zero
    } else {
      return std::nullopt;
    }
    i = k;
  }
  return std::chrono::seconds(total);
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

Status ApplyPoolSetting(PoolConfig& cfg, std::string_view key, std::string_view value) {
  long long n;
  if (key == "pool_max_conns") {
    if (!ParseInt64(value, n) || n < 1) return Fail(Errorf("cannot parse pool_max_conns: {}", value));
    cfg.max_conns = static_cast<int>(n);
  } else if (key == "pool_min_conns") {
    if (!ParseInt64(value, n) || n < 0) return Fail(Errorf("cannot parse pool_min_conns: {}", value));
    cfg.min_conns = static_cast<int>(n);
  } else if (key == "pool_max_conn_lifetime" || key == "pool_max_conn_idle_time") {
    auto d = ParseDurationText(value);
    if (!d) return Fail(Errorf("invalid {}: {}", key, value));
    (key == "pool_max_conn_lifetime" ? cfg.max_conn_lifetime : cfg.max_conn_idle_time) = *d;
  } else {
    auto d = ParseDurationText(value);
    if (!d) return Fail(Errorf("invalid {}: {}", key, value));
  }
  return Ok();
}

}  // namespace

StatusOr<PoolConfig> ParsePoolConfig(std::string_view connstr) {
  PoolConfig cfg;
  std::string s(TrimSpace(connstr));
  if (s.starts_with("postgres://") || s.starts_with("postgresql://")) {
    auto q = s.find('?');
    if (q == std::string::npos) {
      cfg.conninfo = s;
    } else {
      std::string base = s.substr(0, q);
      std::string kept;
      for (auto& item : Split(std::string_view(s).substr(q + 1), '&')) {
        if (item.empty()) continue;
        auto eq = item.find('=');
        std::string key = PercentDecode(item.substr(0, eq));
        if (IsPoolKey(key)) {
          std::string value = eq == std::string::npos ? "" : PercentDecode(item.substr(eq + 1));
          auto st = ApplyPoolSetting(cfg, key, value);
          if (!st) return Fail(st.error());
          continue;
        }
        if (!kept.empty()) kept.push_back('&');
        kept += item;
      }
      cfg.conninfo = kept.empty() ? base : base + "?" + kept;
    }
  } else {
    // key = value pairs separated by white space; values may be quoted.
    std::string kept;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i >= s.size()) break;
      size_t start = i;
      while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      std::string key = s.substr(start, i - start);
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i >= s.size() || s[i] != '=') return Fail(Errorf("missing \"=\" after {:?}", key));
      ++i;
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      std::string value;
      if (i < s.size() && s[i] == '\'') {
        ++i;
        while (i < s.size() && s[i] != '\'') {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value.push_back(s[i++]);
        }
        if (i >= s.size()) return Fail(Error::New("unterminated quoted string in connection info string"));
        ++i;
      } else {
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value.push_back(s[i++]);
        }
      }
      size_t end = i;
      if (IsPoolKey(key)) {
        auto st = ApplyPoolSetting(cfg, key, value);
        if (!st) return Fail(st.error());
        continue;
      }
      if (!kept.empty()) kept.push_back(' ');
      kept += s.substr(start, end - start);
    }
    cfg.conninfo = kept;
  }
  // libpq must accept what is left.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cfg.conninfo.c_str(), &err);
  if (!opts) {
    std::string msg = err ? std::string(TrimSpace(err)) : "invalid connection string";
    if (err) PQfreemem(err);
    return Fail(Error::New(msg));
  }
  PQconninfoFree(opts);
  if (cfg.max_conns <= 0) {
    // Twice the CPUs: a call holds its connection through round trips and
    // wake-ups that leave the server idle, so one connection per CPU kept
    // the database below its capacity under concurrent requests.
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    cfg.max_conns = 2 * cpus > 4 ? 2 * cpus : 4;
  }
  if (cfg.min_conns > cfg.max_conns) cfg.min_conns = cfg.max_conns;
  return cfg;
}

}  // namespace bc::db
