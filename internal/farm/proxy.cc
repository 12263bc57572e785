#include "farm/proxy.h"

#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "net/httpclient.h"
#include "net/url.h"

namespace bc::farm {

namespace {

using http::Request;
using http::Response;

const Error& ErrInvalidProxyPath() {
  static const Error& e = *new Error(Error::New("invalid proxy path"));
  return e;
}

Error BadPath(std::string_view why) {
  return Wrapf(ErrInvalidProxyPath(), "invalid proxy path: {}", why);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks one part (path or query) byte by byte and gives its decoded form.
StatusOr<std::string> CheckPart(std::string_view part, bool is_path) {
  std::string decoded;
  for (size_t i = 0; i < part.size(); ++i) {
    auto c = static_cast<unsigned char>(part[i]);
    if (c <= 0x20 || c >= 0x7f) return Fail(BadPath("blank, control or non-ASCII byte (percent-encode it)"));
    if (c == '#') return Fail(BadPath("a fragment (\"#\") cannot be forwarded"));
    if (c == '\\') return Fail(BadPath("backslash"));
    if (is_path && c == '@') return Fail(BadPath("\"@\" in the path"));
    if (c != '%') {
      decoded.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= part.size() || HexValue(part[i + 1]) < 0 || HexValue(part[i + 2]) < 0) {
      return Fail(BadPath("malformed percent escape"));
    }
    char d = static_cast<char>(HexValue(part[i + 1]) * 16 + HexValue(part[i + 2]));
    i += 2;
    if (is_path && (d == '/' || d == '\\')) return Fail(BadPath("encoded slash or backslash"));
    if (is_path && static_cast<unsigned char>(d) < 0x20) return Fail(BadPath("encoded control byte"));
    decoded.push_back(d);
  }
  return decoded;
}

bool HopByHop(std::string_view name, const std::set<std::string>& named_in_connection) {
  static constexpr std::string_view kHop[] = {"connection", "keep-alive", "proxy-connection",
                                              "proxy-authenticate", "proxy-authorization", "te",
                                              "trailer", "trailers", "transfer-encoding", "upgrade"};
  std::string lower = ToLower(name);
  for (auto h : kHop) {
    if (lower == h) return true;
  }
  return named_in_connection.contains(lower);
}

// The header names listed in the "Connection" headers of a message.
template <typename Fields>
std::set<std::string> ConnectionTokens(const Fields& fields) {
  std::set<std::string> out;
  for (const auto& f : fields) {
    if (!EqualFold(std::string_view(f.name_string()), "Connection")) continue;
    for (auto& t : SplitCommaList(std::string_view(f.value()))) out.insert(ToLower(t));
  }
  return out;
}

std::set<std::string> ConnectionTokens(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::set<std::string> out;
  for (const auto& [name, value] : headers) {
    if (!EqualFold(name, "Connection")) continue;
    for (auto& t : SplitCommaList(value)) out.insert(ToLower(t));
  }
  return out;
}

}  // namespace

StatusOr<std::string> ProxyURL(const std::string& base_url, std::string_view path) {
  if (path.empty() || path[0] != '/') return Fail(BadPath("must begin with \"/\""));
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) {
    return Fail(BadPath("must not begin with \"//\" (that names another host)"));
  }
  size_t q = path.find('?');
  std::string_view raw_path = path.substr(0, q);
  std::optional<std::string_view> raw_query;
  if (q != std::string_view::npos) raw_query = path.substr(q + 1);
  auto decoded = CheckPart(raw_path, true);
  if (!decoded) return Fail(decoded.error());
  if (raw_query) {
    if (auto st = CheckPart(*raw_query, false); !st) return Fail(st.error());
  }
  for (const auto& seg : Split(*decoded, '/')) {
    if (seg == ".." || seg == ".") return Fail(BadPath("\".\" and \"..\" segments are not allowed"));
  }

  net::Url u;
  if (auto st = u.Parse(base_url); !st) {
    return Fail(Errorf("parse {}: {}", Quote(MaskURL(base_url)), st.error().Message()));
  }
  const std::string scheme = u.Scheme();
  const std::string host = u.Host();
  const std::string port = u.Port();
  std::string base_path = u.Path();
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  std::string new_path = base_path + std::string(raw_path);
  std::optional<std::string> query;
  if (raw_query) query = std::string(*raw_query);
  if (!u.SetPath(new_path) || !u.SetQuery(query) || !u.ClearFragment()) {
    return Fail(BadPath("cannot be set on the server's URL"));
  }
  std::string out = u.Full();
  // The result must name the same server as the configured URL.
  net::Url check;
  if (out.empty() || !check.Parse(out) || check.Scheme() != scheme || check.Host() != host ||
      check.Port() != port) {
    return Fail(BadPath("would leave the control server's host"));
  }
  return out;
}

std::chrono::milliseconds ProxyTimeoutFor(const Context& ctx) {
  using std::chrono::milliseconds;
  milliseconds t = kProxyTimeout;
  if (auto left = ctx.Remaining()) {
    t = std::min(t, std::chrono::duration_cast<milliseconds>(*left) - kProxyAnswerMargin);
  }
  // Never 0, which would mean no limit at all.
  return std::max(t, milliseconds(1));
}

void HandleWriteProxy(const FarmConfig& cfg, Request& req, Response& res, const ProxyAdmit& admit) {
  std::string instance = req.Query("instance");
  if (instance.empty()) return res.Error(400, "instance query parameter is required");
  const ControlNode* node = nullptr;
  for (const auto& n : cfg.nodes) {
    if (n.url == instance || n.id == instance) {
      node = &n;
      break;
    }
  }
  if (node == nullptr) {
    return res.Error(400, fmt::format("unknown instance {}; add it to the farm config or use exact URL",
                                      Quote(instance)));
  }
  std::string path = req.Header("X-Proxy-Path");
  if (path.empty()) path = req.Query("path");
  if (path.empty()) return res.Error(400, "path query parameter or X-Proxy-Path header is required");

  auto url = ProxyURL(node->url, path);
  if (!url) {
    if (url.error().Is(ErrInvalidProxyPath())) return res.Error(400, url.error().Message());
    return res.Error(500, "build upstream request: " + url.error().Message());
  }

  net::HttpRequest up;
  up.method = std::string(req.Method());
  up.url = *url;
  up.body = req.Body();
  auto named = ConnectionTokens(req.msg);
  for (const auto& f : req.msg) {
    std::string_view name = f.name_string();
    if (EqualFold(name, "Authorization") || EqualFold(name, "X-Farm-Secret") || EqualFold(name, "Host") ||
        EqualFold(name, "Content-Length") || EqualFold(name, "Expect") || HopByHop(name, named)) {
      continue;
    }
    if (!node->api_key.empty() && EqualFold(name, "X-Control-Secret")) continue;
    up.headers.emplace_back(std::string(name), std::string(f.value()));
  }
  if (!node->api_key.empty()) up.headers.emplace_back("X-Control-Secret", node->api_key);
  if (auto st = net::CheckRequest(up); !st) {
    return res.Error(500, "build upstream request: " + st.error().Message());
  }
  if (admit && !admit(res)) return;
  up.timeout = ProxyTimeoutFor(req.ctx);
  up.follow_redirects = false;
  up.decode_content = false;
  up.keep_headers = true;
  up.user_agent = "brindlecot-farm";
  // The answer's head goes out as soon as it arrives, its body piece by
  // piece after it.
  up.on_head = [&res](const net::HttpResponse& head) {
    auto named_up = ConnectionTokens(head.headers);
    for (const auto& [name, value] : head.headers) {
      if (HopByHop(name, named_up)) continue;
      res.headers.insert(name, value);
    }
    res.status = head.status;
    res.BeginStream();
  };
  up.body_sink = [&res](std::string_view piece) { return res.WriteStream(piece); };

  net::HttpResponse r = net::HttpDo(req.ctx, up);
  if (!r.responded) {
    res.headers.clear();
    return res.Error(502, "upstream error: " + r.err.value_or(Error::New("no response")).Message());
  }
  // A body cut short by the server or the time-out: the caller must not
  // take what arrived for the whole answer.
  if (r.body_err || !res.Streaming()) res.AbortStream();
}

}  // namespace bc::farm
