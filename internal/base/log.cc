#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>

namespace bc {

namespace {
std::atomic<void (*)(std::string_view)> g_sink{nullptr};
std::mutex g_write_mu;

constexpr size_t kBatchBytes = 64 * 1024;

// The lines gathered by the open LogBatch scopes of this thread.
struct Gathered {
  int depth = 0;
  std::string lines;
};
thread_local Gathered tl_gathered;

// "2006/01/02 15:04:05 " of the current second, made once per second and
// thread: a busy loop logs many lines in the same second.
struct Stamp {
  std::time_t second = -1;
  char text[32];
  size_t size = 0;
};
thread_local Stamp tl_stamp;

std::string_view NowStamp() {
  auto& s = tl_stamp;
  const std::time_t now = std::time(nullptr);
  if (now != s.second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    s.size = std::strftime(s.text, sizeof s.text, "%Y/%m/%d %H:%M:%S ", &tm);
    s.second = now;
  }
  return std::string_view(s.text, s.size);
}

void WriteOut(std::string_view text) {
  std::lock_guard lk(g_write_mu);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void FlushGathered() {
  auto& g = tl_gathered;
  if (g.lines.empty()) return;
  WriteOut(g.lines);
  g.lines.clear();
}

}  // namespace

void SetLogSink(void (*sink)(std::string_view line)) { g_sink.store(sink); }

LogBatch::LogBatch() { ++tl_gathered.depth; }

bool LogBatch::Gathering() { return !tl_gathered.lines.empty(); }

LogBatch::~LogBatch() {
  if (--tl_gathered.depth == 0) FlushGathered();
}

namespace log_detail {

std::string* BeginGathered() {
  if (tl_gathered.depth == 0 || g_sink.load() != nullptr) return nullptr;
  tl_gathered.lines.append(NowStamp());
  return &tl_gathered.lines;
}

void EndGathered(size_t from) {
  auto& lines = tl_gathered.lines;
  if (lines.size() == from || lines.back() != '\n') lines.push_back('\n');
  if (lines.size() >= kBatchBytes) FlushGathered();
}

}  // namespace log_detail

void LogLine(std::string_view message) {
  if (std::string* out = log_detail::BeginGathered()) {
    const size_t from = out->size();
    out->append(message);
    log_detail::EndGathered(from);
    return;
  }
  const std::string_view stamp = NowStamp();
  std::string line;
  line.reserve(stamp.size() + message.size() + 1);
  line.append(stamp).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  if (auto sink = g_sink.load()) {
    sink(line);
    return;
  }
  WriteOut(line);
}

namespace {

// Masks the password of one URL, if it has user info with a password.
std::string MaskQueryPassword(std::string s) {
  auto q = s.find('?');
  if (q == std::string::npos) return s;
  size_t i = q;
  while (i < s.size()) {
    size_t key = i + 1;
    if (s.compare(key, 9, "password=") == 0) {
      size_t vstart = key + 9;
      size_t vend = s.find('&', vstart);
      if (vend == std::string::npos) vend = s.size();
      s.replace(vstart, vend - vstart, "xxxxx");
      vend = vstart + 5;
      i = vend;
    } else {
      i = s.find('&', key);
      if (i == std::string::npos) break;
    }
    if (i >= s.size() || s[i] != '&') break;
  }
  return s;
}

std::string MaskUserInfo(std::string_view u) {
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return std::string(u);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = u.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = u.size();
  std::string_view authority = u.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(u);
  std::string out;
  out.append(u.substr(0, auth_start));
  out.append(userinfo.substr(0, colon + 1));
  out.append("xxxxx");
  out.append(u.substr(auth_start + at));
  return out;
}

std::string MaskOneURL(std::string_view u) { return MaskQueryPassword(MaskUserInfo(u)); }

// Masks "password=value" items of a libpq key-value text.
std::string MaskKeyValue(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto pos = s.find("password", i);
    if (pos == std::string_view::npos) break;
    bool at_word = pos == 0 || std::isspace(static_cast<unsigned char>(s[pos - 1]));
    size_t j = pos + 8;
    while (j < s.size() && s[j] == ' ') ++j;
    if (!at_word || j >= s.size() || s[j] != '=') {
      out.append(s.substr(i, pos + 8 - i));
      i = pos + 8;
      continue;
    }
    ++j;
    while (j < s.size() && s[j] == ' ') ++j;
    out.append(s.substr(i, j - i));
    // value: quoted or up to white space
    size_t end = j;
    if (end < s.size() && s[end] == '\'') {
      ++end;
      while (end < s.size() && s[end] != '\'') {
        if (s[end] == '\\') ++end;
        ++end;
      }
      if (end < s.size()) ++end;
    } else {
      while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    }
    out.append("xxxxx");
    i = end;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

std::string MaskURL(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return MaskKeyValue(text);
  std::string out;
  size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.append(MaskOneURL(item));
    if (comma == std::string_view::npos) break;
    out.push_back(',');
    start = comma + 1;
  }
  return out;
}

}  // namespace bc
