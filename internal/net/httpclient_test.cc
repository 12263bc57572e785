#include "net/httpclient.h"

#include <brotli/encode.h>
#include <sys/socket.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/fiber_loop.h"
#include "testing/compress.h"
#include "testing/peers.h"

namespace bc::net {
namespace {

using std::chrono::milliseconds;
using testing::BlackholeListener;
using testing::Compress;
using testing::ScriptedPeer;

std::string Brotli(const std::string& text) {
  size_t n = BrotliEncoderMaxCompressedSize(text.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::string Zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    auto part = body.substr(i, piece);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return out + "0\r\n\r\n";
}

// A peer that answers by path with canned bytes, exactly as written; the
// same answer every time, so both ways of the client meet the same peer.
// "/echo" answers with the request head as its body, and paths starting
// with "/stall" send their bytes and then wait for the client to leave.
class CannedPeer {
 public:
  explicit CannedPeer(const char* host = "127.0.0.1")
      : host_(std::string_view(host).find(':') != std::string_view::npos ? fmt::format("[{}]", host) : host),
        peer_([this](int fd) { Serve(fd); }, host) {
    const std::string big(300 * 1024, 'b');
    const std::string text(20000, 'z');
    const std::string gz = Compress(text);
    auto ok = [](const std::string& body, const std::string& extra = "") {
      return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(), extra, body);
    };
    canned_ = {
        {"/plain", ok("hello", "X-One: 1\r\nx-two:  spaced value \r\n")},
        {"/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(text, 7000)},
        {"/trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Head: h\r\n\r\n5\r\nhello\r\n0\r\nX-Tail: t\r\n\r\n"},
        {"/close", "HTTP/1.1 200 OK\r\nX-Framing: none\r\n\r\nread until the close"},
        {"/old", "HTTP/1.0 200 OK\r\n\r\nold"},
        {"/big", ok(big)},
        {"/none", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
        {"/same", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"},
        {"/interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok("final")},
        {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"},
        {"/gzip", ok(gz, "Content-Encoding: gzip\r\n")},
        {"/gzip-chunked", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(gz, 50)},
        {"/to-plain", "HTTP/1.1 302 Found\r\nLocation: /plain\r\nContent-Length: 3\r\n\r\nbye"},
        {"/to-abs", "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:{port}/chunked\r\n\r\n"},
        {"/to-name", "HTTP/1.1 302 Found\r\nLocation: http://probe.localhost:{port}/echo\r\n\r\n"},
        {"/see-other", "HTTP/1.1 303 See Other\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n"},
        {"/keep", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /to-plain\r\nContent-Length: 0\r\n\r\n"},
        {"/loop", "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"},
        {"/nowhere", "HTTP/1.1 302 Found\r\nContent-Length: 2\r\n\r\nno"},
        {"/relative", "HTTP/1.1 302 Found\r\nLocation: plain\r\nContent-Length: 0\r\n\r\n"},
        {"/to-https", "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"},
        {"/choices", "HTTP/1.1 300 Multiple Choices\r\nLocation: /plain\r\nContent-Length: 0\r\n\r\n"},
        {"/blank-location", "HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 0\r\n\r\n"},
        {"/version", "HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"/no-reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"},
        {"/bare-lf", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok"},
        {"/short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
        {"/bad-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
        {"/cut-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
        {"/garbage", "garbage\r\n\r\n"},
        {"/empty", ""},
        {"/bad-gzip", ok("not gzip at all", "Content-Encoding: gzip\r\n")},
        {"/brotli", ok("xx", "Content-Encoding: br\r\n")},
        {"/two-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
        {"/folded-first", "HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 2\r\n\r\nok"},
        {"/folded-later", "HTTP/1.1 200 OK\r\nX-One: a\r\n b\r\nContent-Length: 2\r\n\r\nok"},
        {"/huge-header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\nContent-Length: 2\r\n\r\nok"},
        {"/huge-status", "HTTP/1.1 200 " + std::string(1 << 20, 'O') + "\r\nContent-Length: 2\r\n\r\nok"},
        {"/header-at-limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100 * 1024 - 10, 'h') + "\r\nContent-Length: 2\r\n\r\nok"},
        {"/stall-head", "HTTP/1.1 200 OK\r\n"},
        {"/stall-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
        {"/stall-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n"},
    };
    for (auto& [path, bytes] : canned_) {
      auto at = bytes.find("{port}");
      if (at != std::string::npos) bytes.replace(at, 6, std::to_string(port()));
    }
  }

  int port() const { return peer_.port(); }
  std::string URL(const std::string& path) const { return fmt::format("http://{}:{}{}", host_, port(), path); }

 private:
  void Serve(int fd) {
    std::string head = ScriptedPeer::ReadUntil(fd, "\r\n\r\n");
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (path == "/echo") {
      ScriptedPeer::WriteAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", head.size(), head));
      return;
    }
    auto it = canned_.find(path);
    ScriptedPeer::WriteAll(fd, it == canned_.end() ? "HTTP/1.1 500 Unknown\r\nContent-Length: 0\r\n\r\n" : it->second);
    if (path.starts_with("/stall")) {
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
    }
  }

  std::map<std::string, std::string> canned_;
  std::string host_;  // as URLs carry it
  ScriptedPeer peer_;
};

// Elapsed times inside error texts differ between any two runs.
std::string Steady(const std::optional<Error>& e) {
  if (!e) return "(none)";
  static const std::regex kAfter("after [0-9]+ (ms|milliseconds)");
  return std::regex_replace(e->Message(), kAfter, "after N $1");
}

enum Lean { kNo, kYes, kEither };

// A name other than localhost that the hosts file gives to 127.0.0.1 only,
// or "" when there is none.
std::string HostsFileName() {
  std::ifstream in("/etc/hosts");
  std::map<std::string, std::set<std::string>> addrs;  // name -> addresses
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string addr, name;
    fields >> addr;
    while (fields >> name) addrs[name].insert(addr);
  }
  for (const auto& [name, set] : addrs) {
    bool plain = std::all_of(name.begin(), name.end(), [](char c) { return std::islower(c) || c == '-'; });
    if (plain && name != "localhost" && set == std::set<std::string>{"127.0.0.1"}) return name;
  }
  return "";
}

// Each case runs through libcurl and through the client's own choice, which
// must give the whole response alike; `lean` says whether the lean client
// must (or must not) have given it.
TEST(HttpClient, BothWaysGiveTheSameResponse) {
  CannedPeer peer;
  CannedPeer peer6("::1");
  BlackholeListener hole;
  int closed_port;
  {
    ScriptedPeer gone([](int) {});
    closed_port = gone.port();
  }
  auto get = [&](const std::string& path) {
    HttpRequest r;
    r.url = peer.URL(path);
    r.timeout = milliseconds(5000);
    return r;
  };
  auto with = [&](const std::string& path, auto change) {
    HttpRequest r = get(path);
    change(r);
    return r;
  };
  auto at = [&](const std::string& host, const std::string& path) {
    HttpRequest r = get(path);
    r.url = fmt::format("http://{}:{}{}", host, peer.port(), path);
    return r;
  };
  const std::string hosts_name = HostsFileName();
  struct Case {
    std::string name;
    HttpRequest req;
    Lean lean;
  } cases[] = {
      {"content length", get("/plain"), kYes},
      {"chunked", get("/chunked"), kYes},
      {"chunked with trailer", with("/trailer", [](HttpRequest& r) { r.keep_headers = true; }), kYes},
      {"until close", get("/close"), kYes},
      {"HTTP/1.0", get("/old"), kYes},
      {"large body", get("/big"), kYes},
      {"no content", get("/none"), kYes},
      {"not modified", get("/same"), kYes},
      {"interim answers", with("/interim", [](HttpRequest& r) { r.keep_headers = true; }), kYes},
      {"not found", get("/missing"), kYes},
      {"kept headers", with("/plain", [](HttpRequest& r) { r.keep_headers = true; }), kYes},
      {"HEAD", with("/plain", [](HttpRequest& r) { r.method = "HEAD"; }), kYes},
      {"request as sent", get("/echo"), kYes},
      {"request with auth and headers",
       with("/echo",
            [](HttpRequest& r) {
              r.basic_auth.emplace("mon", "pa:ss");
              r.headers = {{"X-Probe", "1"}, {"Accept", "text/plain"}, {"X-Empty", ""}, {"Host", "ignored"}};
              r.user_agent = "probe/2";
            }),
       kYes},
      {"request without gzip", with("/echo", [](HttpRequest& r) { r.decode_content = false; }), kYes},
      {"gzip decoded", get("/gzip"), kYes},
      {"gzip chunked", get("/gzip-chunked"), kYes},
      {"gzip kept", with("/gzip", [](HttpRequest& r) { r.decode_content = false; }), kYes},
      {"keep limit", with("/big", [](HttpRequest& r) { r.keep_limit = 1000; }), kYes},
      {"stop at limit", with("/big", [](HttpRequest& r) { r.keep_limit = 1000, r.stop_at_limit = true; }), kYes},
      {"stop at limit, gzip",
       with("/gzip", [](HttpRequest& r) { r.keep_limit = 100, r.stop_at_limit = true; }), kYes},
      {"limit over body", with("/plain", [](HttpRequest& r) { r.keep_limit = 5, r.stop_at_limit = true; }), kYes},
      {"body skipped", with("/missing", [](HttpRequest& r) { r.skip_body_unless_2xx = true, r.keep_limit = 10; }),
       kYes},
      {"redirect", get("/to-plain"), kYes},
      {"redirect absolute", get("/to-abs"), kYes},
      {"redirect kept HEAD", with("/see-other", [](HttpRequest& r) { r.method = "HEAD"; }), kYes},
      {"see other", get("/see-other"), kYes},
      {"redirect twice", get("/keep"), kYes},
      {"redirect not followed", with("/to-plain", [](HttpRequest& r) { r.follow_redirects = false; }), kYes},
      {"too many redirects", get("/loop"), kYes},
      {"redirect without location", get("/nowhere"), kYes},
      {"redirect relative", get("/relative"), kNo},
      {"redirect to https", get("/to-https"), kNo},
      {"redirect 300", get("/choices"), kNo},
      {"redirect blank", get("/blank-location"), kNo},
      {"redirect with auth", with("/to-plain", [](HttpRequest& r) { r.basic_auth.emplace("a", "b"); }), kNo},
      {"version", get("/version"), kNo},
      {"no reason", get("/no-reason"), kEither},
      {"bare line feeds", get("/bare-lf"), kNo},
      {"short body", get("/short"), kNo},
      {"bad chunk", get("/bad-chunk"), kNo},
      {"cut chunk", get("/cut-chunk"), kNo},
      {"garbage", get("/garbage"), kNo},
      {"empty reply", get("/empty"), kNo},
      {"bad gzip", get("/bad-gzip"), kNo},
      {"brotli", get("/brotli"), kNo},
      {"two lengths", get("/two-lengths"), kNo},
      {"folded first header line", get("/folded-first"), kNo},
      {"header line of 1 MiB", get("/huge-header"), kNo},
      {"refused", with("/", [&](HttpRequest& r) { r.url = fmt::format("http://127.0.0.1:{}/", closed_port); }),
       kNo},
      {"time-out in head", with("/stall-head", [](HttpRequest& r) { r.timeout = milliseconds(300); }), kYes},
      {"time-out in body", with("/stall-body", [](HttpRequest& r) { r.timeout = milliseconds(300); }), kYes},
      {"time-out in chunks", with("/stall-chunk", [](HttpRequest& r) { r.timeout = milliseconds(300); }), kYes},
      {"time-out connecting",
       with("/", [&](HttpRequest& r) {
         r.url = fmt::format("http://127.0.0.1:{}/", hole.port());
         r.timeout = milliseconds(300);
       }),
       kYes},
      {"POST", with("/echo", [](HttpRequest& r) { r.method = "POST", r.body = "x=1"; }), kNo},
      {"localhost", at("localhost", "/echo"), kYes},
      {"name under localhost", at("probe.localhost", "/chunked"), kYes},
      {"redirect to a name", get("/to-name"), kYes},
      {"redirect from a name", at("localhost", "/to-abs"), kYes},
      {"name in capitals", at("LOCALHOST", "/echo"), kNo},
      {"name that does not exist", at("no-such-host.invalid", "/plain"), kNo},
      {"name refused",
       with("/", [&](HttpRequest& r) { r.url = fmt::format("http://localhost:{}/", closed_port); }), kNo},
      {"name time-out connecting",
       with("/", [&](HttpRequest& r) {
         r.url = fmt::format("http://localhost:{}/", hole.port());
         r.timeout = milliseconds(300);
       }),
       kEither},
      {"URL with dot segments", get("/a/../plain"), kNo},
      {"IPv6 request as sent", with("/", [&](HttpRequest& r) { r.url = peer6.URL("/echo"); }), kYes},
      {"IPv6 redirect", with("/", [&](HttpRequest& r) { r.url = peer6.URL("/keep"); }), kYes},
  };
  std::vector<Case> more;
  if (!hosts_name.empty()) {
    more.push_back({"name from the hosts file", at(hosts_name, "/echo"), kYes});
    more.push_back({"name from the hosts file, look-up kept", at(hosts_name, "/gzip"), kYes});
    more.push_back({"name from the hosts file, time-out connecting",
                    with("/", [&](HttpRequest& r) {
                      r.url = fmt::format("http://{}:{}/", hosts_name, hole.port());
                      r.timeout = milliseconds(300);
                    }),
                    kYes});
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), more.begin(), more.end());
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    auto curl = HttpDoWay(Context::Background(), c.req, HttpWay::kCurl);
    bool lean_done = false;
    auto ours = HttpDoWay(Context::Background(), c.req, HttpWay::kAny, nullptr, &lean_done);
    if (c.lean != kEither) {
      EXPECT_EQ(lean_done, c.lean == kYes);
    }
    EXPECT_EQ(ours.responded, curl.responded);
    EXPECT_EQ(ours.status, curl.status);
    EXPECT_EQ(ours.body, curl.body);
    EXPECT_EQ(ours.body_bytes, curl.body_bytes);
    EXPECT_EQ(Steady(ours.err), Steady(curl.err));
    EXPECT_EQ(Steady(ours.body_err), Steady(curl.body_err));
    EXPECT_EQ(ours.headers, curl.headers);
  }
}

// Faults of the answer's head are named as the target's, on both ways:
// libcurl's own texts for them ("A libcurl function was given a bad
// argument", "Out of memory") would point at the client.
TEST(HttpClient, FaultsOfTheAnswerHeadAreNamed) {
  CannedPeer peer;
  struct Case {
    std::string path, kind, detail;  // kind empty: the answer is read
  } cases[] = {
      {"/folded-first", "malformed header line",
       "malformed header line: a folded continuation line with no header line before it"},
      {"/huge-header", "header too large", "header too large: a status or header line over 100 KiB"},
      {"/huge-status", "header too large", "header too large: a status or header line over 100 KiB"},
      {"/folded-later", "", ""},
      {"/header-at-limit", "", ""},
  };
  for (const auto& c : cases) {
    for (auto way : {HttpWay::kCurl, HttpWay::kAny}) {
      SCOPED_TRACE(c.path + (way == HttpWay::kCurl ? " through libcurl" : " by the client's choice"));
      HttpRequest req;
      req.url = peer.URL(c.path);
      req.timeout = milliseconds(10'000);
      req.keep_limit = 100;
      auto r = HttpDoWay(Context::Background(), req, way);
      if (c.kind.empty()) {
        EXPECT_TRUE(r.responded);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
        EXPECT_FALSE(r.err);
        continue;
      }
      EXPECT_FALSE(r.responded);
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->Message(), "GET \"" + req.url + "\": " + c.detail);
      EXPECT_EQ(r.failure, c.detail);
      EXPECT_EQ(r.failure_kind, c.kind);
    }
  }
}

// A compressed body has been read whole only when its compressed stream
// ended: one cut short, however the transfer itself ended, is a body error
// that names the cut, on both ways, while what arrived is kept. Faults
// inside the stream keep their texts; a body left encoded, or read only up
// to a limit, is not judged.
TEST(HttpClient, CompressedBodiesAreReadToTheirEnd) {
  std::string text = "NEEDLE";
  uint32_t seed = 7;
  while (text.size() < 20000) {
    seed = seed * 1103515245 + 12345;
    text += fmt::format(" w{}", (seed >> 16) % 1000);
  }
  const std::string gz = Compress(text), zlib = Compress(text, MAX_WBITS), bare = Compress(text, -MAX_WBITS);
  const std::string br = Brotli(text), zst = Zstd(text);
  auto half = [](const std::string& s) { return s.substr(0, s.size() / 2); };
  std::string bad_check = gz;
  bad_check[bad_check.size() - 6] ^= 1;  // the CRC-32 of the gzip trailer
  auto sized = [](const std::string& coding, const std::string& body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Encoding: {}\r\n\r\n{}", body.size(),
                       coding, body);
  };
  auto closed = [](const std::string& coding, const std::string& body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: {}\r\n\r\n{}", coding, body);
  };
  const std::string unpacked = "Error while processing content unencoding: ";
  // A cut body keeps the start of `text` that was decoded: a zstd stream
  // cut inside its one block gives nothing.
  const std::string some = "NEEDLE", none = "";
  const bool part = true;
  struct Case {
    std::string name, answer;
    std::string failure;  // empty: the body is whole
    std::string body;     // what is read; with `part`, what it starts with
    bool part = false;    // the body is a part of `text`
    std::function<void(HttpRequest&)> change = nullptr;
  } cases[] = {
      {"gzip", sized("gzip", gz), "", text},
      {"gzip cut, connection closed", closed("gzip", half(gz)), "compressed body ended early (gzip)", some, part},
      {"gzip cut, length of the cut", sized("gzip", half(gz)), "compressed body ended early (gzip)", some, part},
      {"gzip cut, in chunks",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(half(gz), 1000),
       "compressed body ended early (gzip)", some, part},
      {"gzip header only", sized("gzip", gz.substr(0, 10)), "compressed body ended early (gzip)", none},
      {"gzip with a wrong check value", sized("gzip", bad_check), unpacked + "incorrect data check", text},
      {"gzip with data after its end", sized("gzip", gz + "x"),
       unpacked + "data after the end of the gzip stream", text},
      {"gzip, empty body", sized("gzip", ""), "", none},
      {"deflate", sized("deflate", zlib), "", text},
      {"deflate cut", sized("deflate", half(zlib)), "compressed body ended early (deflate)", some, part},
      {"bare deflate", sized("deflate", bare), "", text},
      {"bare deflate cut", closed("deflate", half(bare)), "compressed body ended early (deflate)", some, part},
      {"br", sized("br", br), "", text},
      {"br cut", sized("br", half(br)), "compressed body ended early (br)", some, part},
      {"zstd", sized("zstd", zst), "", text},
      {"zstd cut", sized("zstd", half(zst)), "compressed body ended early (zstd)", none, part},
      {"gzip inside br, cut", sized("gzip, br", Brotli(half(gz))), "compressed body ended early (gzip)", some, part},
      {"gzip cut, left encoded", sized("gzip", half(gz)), "", half(gz), false,
       [](HttpRequest& r) { r.decode_content = false; }},
      {"gzip cut, read up to a limit", sized("gzip", half(gz)), "", text.substr(0, 100), false,
       [](HttpRequest& r) { r.keep_limit = 100, r.stop_at_limit = true; }},
  };
  std::map<std::string, std::string> answers;
  for (size_t i = 0; i < std::size(cases); ++i) answers[fmt::format("/{}", i)] = cases[i].answer;
  ScriptedPeer peer([&](int fd) {
    std::string head = ScriptedPeer::ReadUntil(fd, "\r\n\r\n");
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    auto it = sp1 == std::string::npos ? answers.end() : answers.find(head.substr(sp1 + 1, sp2 - sp1 - 1));
    ScriptedPeer::WriteAll(fd, it == answers.end() ? "HTTP/1.1 500 Unknown\r\nContent-Length: 0\r\n\r\n" : it->second);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/{}", peer.port(), i);
    req.timeout = milliseconds(10'000);
    req.keep_limit = text.size() * 2;
    if (c.change) c.change(req);
    for (auto way : {HttpWay::kCurl, HttpWay::kAny}) {
      SCOPED_TRACE(c.name + (way == HttpWay::kCurl ? " through libcurl" : " by the client's choice"));
      auto r = HttpDoWay(Context::Background(), req, way);
      ASSERT_TRUE(r.responded) << r.err->Message();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body_err ? r.body_err->Message() : "",
                c.failure.empty() ? "" : fmt::format("GET \"{}\": {}", req.url, c.failure));
      EXPECT_EQ(r.failure, c.failure);
      if (c.part) {
        EXPECT_TRUE(r.body.starts_with(c.body));
        EXPECT_TRUE(text.starts_with(r.body));
        EXPECT_LT(r.body.size(), text.size());
      } else {
        EXPECT_EQ(r.body, c.body);
      }
      EXPECT_EQ(r.body_bytes, static_cast<int64_t>(r.body.size()));
    }
  }
}

// Bodies that decode to 10 GiB of zeros: one gzip of about 10 MB (the lean
// way takes it) and the same in gzip four times more, a few hundred bytes
// under five codings (libcurl's way); and one whose 10 GiB, in gzip, are
// zstd frames to be skipped: its last decoding gives nothing, so no limit
// on the bytes kept ends it. Made once.
struct Bombs {
  static constexpr int64_t kDecoded = int64_t{10} << 30;
  std::string zeros = testing::GzipOfZeros(kDecoded);
  std::string nested = testing::GzipTimes(zeros, 4);
  std::string silent = [] {
    constexpr uint64_t kFrame = uint64_t{2} << 30;
    // A skippable frame's magic number and content size, little-endian.
    const std::string head("\x50\x2a\x4d\x18\x00\x00\x00\x80", 8);
    std::vector<testing::Repeat> parts;
    for (uint64_t at = 0; at < kDecoded; at += kFrame) {
      parts.push_back({head, 1});
      parts.push_back({std::string(1 << 20, '\0'), kFrame >> 20});
    }
    return testing::GzipOfRepeats(parts);
  }();
};

const Bombs& TheBombs() {
  static const Bombs* bombs = new Bombs;
  return *bombs;
}

// Decoding ends with the exchange's time limit and with its context, as
// reading does: the answer stands, its body cut with the bytes decoded until
// then. On a fiber of the network loop the decoding leaves the thread to
// the other fibers meanwhile: here a neighbour that wakes every 10 ms.
TEST(HttpClient, DecodingIsBoundedLikeReading) {
  const Bombs& bombs = TheBombs();
  ScriptedPeer peer([&](int fd) {
    const std::string head = ScriptedPeer::ReadUntil(fd, "\r\n\r\n");
    const bool nested = head.starts_with("GET /nested "), silent = head.starts_with("GET /silent ");
    const std::string& body = nested ? bombs.nested : silent ? bombs.silent : bombs.zeros;
    const char* codings = nested ? "gzip, gzip, gzip, gzip, gzip" : silent ? "zstd, gzip" : "gzip";
    ScriptedPeer::WriteAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Encoding: {}\r\n\r\n",
                                           body.size(), codings));
    ScriptedPeer::WriteAll(fd, body);
  });
  struct Case {
    std::string name, path;
    HttpWay way;
    bool own_limit;  // the request's time limit ends it, else the context's deadline
    bool lean;       // the lean way gives the result
  } cases[] = {
      {"10 GiB in one gzip, time limit", "/zeros", HttpWay::kAny, true, true},
      {"10 GiB in one gzip, time limit, libcurl", "/zeros", HttpWay::kCurl, true, false},
      {"10 GiB in one gzip, context", "/zeros", HttpWay::kAny, false, true},
      {"10 GiB in five gzips, time limit", "/nested", HttpWay::kAny, true, false},
      {"10 GiB in five gzips, context", "/nested", HttpWay::kAny, false, false},
      {"10 GiB decoding to nothing, kept up to a limit", "/silent", HttpWay::kAny, true, false},
  };
  FiberLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}{}", peer.port(), c.path);
    if (c.own_limit) req.timeout = milliseconds(1000);
    const bool silent = c.path == "/silent";
    if (silent) {
      // As the checks that parse a body read it.
      req.keep_limit = 100;
      req.stop_at_limit = true;
    }
    std::atomic<int> ticks{0};
    std::atomic<bool> done{false};
    std::latch ended(2);
    loop.Spawn([&] {
      while (!done) {
        FiberLoop::Poll({}, Loop::Clock::now() + milliseconds(10));
        ++ticks;
      }
      ended.count_down();
    });
    HttpResponse r;
    bool lean = false;
    int ticks_during = 0;
    loop.Spawn([&] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), c.own_limit ? std::chrono::hours(1) : milliseconds(1000));
      const int before = ticks;
      r = HttpDoWay(ctx, req, c.way, nullptr, &lean);
      ticks_during = ticks - before;
      cancel();
      done = true;
      ended.count_down();
    });
    ended.wait();
    ASSERT_TRUE(r.responded) << r.err->Message();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(lean, c.lean);
    ASSERT_TRUE(r.body_err);
    if (c.own_limit) {
      EXPECT_TRUE(std::regex_match(
          r.body_err->Message(),
          std::regex("GET \"" + req.url +
                     "\": Operation timed out after [0-9]+ milliseconds with [0-9]+ out of [0-9]+ bytes received")))
          << r.body_err->Message();
    } else {
      EXPECT_TRUE(r.body_err->Is(ErrDeadlineExceeded())) << r.body_err->Message();
    }
    if (silent) {
      EXPECT_EQ(r.body_bytes, 0);
    } else {
      EXPECT_GT(r.body_bytes, 0);
      EXPECT_LT(r.body_bytes, Bombs::kDecoded);
    }
    EXPECT_GE(ticks_during, 5);
  }
}

// The context's end stops both ways alike, before and after the head.
TEST(HttpClient, ContextEndIsReportedAlike) {
  CannedPeer peer;
  for (const char* path : {"/stall-head", "/stall-body"}) {
    SCOPED_TRACE(path);
    HttpRequest req;
    req.url = peer.URL(path);
    HttpResponse got[2];
    for (auto way : {HttpWay::kCurl, HttpWay::kAny}) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(200));
      got[way == HttpWay::kAny] = HttpDoWay(ctx, req, way);
      cancel();
    }
    EXPECT_EQ(got[1].responded, got[0].responded);
    EXPECT_EQ(Steady(got[1].err), Steady(got[0].err));
    EXPECT_EQ(Steady(got[1].body_err), Steady(got[0].body_err));
    EXPECT_EQ(got[1].body_bytes, got[0].body_bytes);
  }
}

// The head time-out ends an exchange whose head is late, and only then: a
// body that is slow to come is left to the other limits.
TEST(HttpClient, HeaderTimeoutBoundsTheWaitForTheHead) {
  CannedPeer peer;
  HttpRequest req;
  req.header_timeout = milliseconds(300);

  req.url = peer.URL("/stall-head");
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(10'000));
  bool lean = true;
  auto late = HttpDoWay(ctx, req, HttpWay::kAny, nullptr, &lean);
  cancel();
  EXPECT_FALSE(lean);
  EXPECT_FALSE(late.responded);
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(late.err->Is(ErrHeaderTimeout())) << late.err->Message();
  EXPECT_EQ(late.err->Message(), "GET \"" + req.url + "\": timeout awaiting response headers");

  req.url = peer.URL("/stall-body");
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), milliseconds(1'500));
  auto slow = HttpDo(ctx2, req);
  cancel2();
  EXPECT_TRUE(slow.responded);
  EXPECT_FALSE(slow.err);
  ASSERT_TRUE(slow.body_err);
  EXPECT_FALSE(slow.body_err->Is(ErrHeaderTimeout())) << slow.body_err->Message();
}

// A share may go away after its exchanges: the handles kept for later
// exchanges no longer refer to it.
TEST(HttpClient, ShareMayEndBeforeTheNextExchange) {
  CannedPeer peer;
  HttpRequest req;
  req.url = peer.URL("/echo");
  for (int i = 0; i < 3; ++i) {
    auto share = std::make_unique<HttpShare>();
    auto r = HttpDo(Context::Background(), req, share.get());
    ASSERT_FALSE(r.err) << r.err->Message();
    EXPECT_EQ(r.status, 200);
    share.reset();
    // The freed memory is soon someone else's.
    auto other = std::make_unique<std::array<unsigned char, sizeof(HttpShare)>>();
    other->fill(0xff);
    r = HttpDoWay(Context::Background(), req, HttpWay::kCurl);
    EXPECT_EQ(r.status, 200);
  }
}

// Each exchange opens a connection of its own, also on the lean way.
TEST(HttpClient, EveryExchangeConnects) {
  std::atomic<int> connections = 0;
  ScriptedPeer peer([&](int fd) {
    ++connections;
    ScriptedPeer::ReadUntil(fd, "\r\n\r\n");
    ScriptedPeer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/", peer.port());
  for (int i = 0; i < 3; ++i) {
    bool lean = false;
    auto r = HttpDoWay(Context::Background(), req, HttpWay::kAny, nullptr, &lean);
    EXPECT_TRUE(lean);
    EXPECT_EQ(r.status, 200);
    EXPECT_GT(r.response_ms, 0);
  }
  EXPECT_EQ(connections.load(), 3);
}

}  // namespace
}  // namespace bc::net
