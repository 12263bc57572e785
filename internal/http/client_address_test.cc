#include "http/client_address.h"

#include <gtest/gtest.h>

#include "http/testing/http_client.h"
#include "http/testing/serve_router.h"

namespace bc::http {
namespace {

TEST(TrustedProxies, Setting) {
  struct Case {
    std::string setting;
    std::vector<std::string> in, out;  // addresses trusted and not
  } cases[] = {
      {"", {}, {"10.0.0.1", "::1", "127.0.0.1"}},
      {" , ,", {}, {"10.0.0.1"}},
      {"10.0.0.1", {"10.0.0.1", "::ffff:10.0.0.1"}, {"10.0.0.2", "10.0.0.0"}},
      {" 10.0.0.1 ,\t192.168.0.0/16 ", {"10.0.0.1", "192.168.0.0", "192.168.255.255"}, {"192.169.0.0", "192.167.255.255"}},
      // Range edges; host bits of a range are ignored.
      {"10.1.2.3/8", {"10.0.0.0", "10.255.255.255"}, {"9.255.255.255", "11.0.0.0"}},
      {"172.16.0.0/12", {"172.16.0.0", "172.31.255.255"}, {"172.15.255.255", "172.32.0.0"}},
      {"192.0.2.7/32", {"192.0.2.7"}, {"192.0.2.6", "192.0.2.8"}},
      {"192.0.2.5/31", {"192.0.2.4", "192.0.2.5"}, {"192.0.2.3", "192.0.2.6"}},
      {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255", "::ffff:8.8.8.8"}, {"::1", "2001:db8::1"}},
      {"2001:db8::/32", {"2001:db8::1", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}, {"2001:db9::", "2001:db7:ffff::", "10.0.0.1"}},
      {"::1", {"::1", "0:0:0:0:0:0:0:1"}, {"::2", "127.0.0.1"}},
      {"fd00::/7", {"fc00::", "fdff::1"}, {"fe00::"}},
      {"2001:db8::1/128", {"2001:db8::1"}, {"2001:db8::"}},
      {"::/0", {"::", "::1", "2001:db8::1", "10.0.0.1"}, {}},
      // An IPv4-mapped range written in IPv6 counts over 128 bits.
      {"::ffff:10.0.0.0/104", {"10.0.0.1", "10.255.0.1"}, {"11.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto t = TrustedProxies::Parse(c.setting);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->empty(), c.in.empty());
    for (const auto& a : c.in) EXPECT_TRUE(t->Contains(a)) << a;
    for (const auto& a : c.out) EXPECT_FALSE(t->Contains(a)) << a;
  }
  EXPECT_FALSE(TrustedProxies::Parse("10.0.0.0/8")->Contains("not an address"));
}

TEST(TrustedProxies, MalformedEntriesAreNamed) {
  struct Case {
    std::string setting, entry;
  } cases[] = {
      {"10.0.0.1, proxy.example", "proxy.example"},
      {"10.0.0.256", "10.0.0.256"},
      {"10.0.0", "10.0.0"},
      {"010.0.0.1", "010.0.0.1"},
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"10.0.0.0/", "10.0.0.0/"},
      {"10.0.0.0/08", "10.0.0.0/08"},
      {"10.0.0.0/-1", "10.0.0.0/-1"},
      {"10.0.0.0/+8", "10.0.0.0/+8"},
      {"10.0.0.0/8/8", "10.0.0.0/8/8"},
      {"/8", "/8"},
      {"2001:db8::/129", "2001:db8::/129"},
      {"[::1]", "[::1]"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"10.0.0.1:8080", "10.0.0.1:8080"},
      {"10.0.0.1 10.0.0.2", "10.0.0.1 10.0.0.2"},
      {"::ffff:10.0.0.0/33", ""},  // accepted: the prefix counts over 128 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto t = TrustedProxies::Parse(c.setting);
    if (c.entry.empty()) {
      EXPECT_TRUE(t);
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "invalid entry \"" + c.entry + "\" (want an IP address or a CIDR range)");
  }
}

TEST(ClientAddress, ForwardingHeadersCountOnlyFromTrustedPeers) {
  const auto trusted = *TrustedProxies::Parse("10.0.0.0/8, 2001:db8::/32");
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string name, peer;
    Lines xff, real;
    std::string want;
  } cases[] = {
      {"untrusted peer, no headers", "198.51.100.7", {}, {}, "198.51.100.7"},
      {"untrusted peer, headers ignored", "198.51.100.7", {"203.0.113.9"}, {"203.0.113.10"}, "198.51.100.7"},
      {"untrusted IPv6 peer", "2001:db9::1", {"203.0.113.9"}, {}, "2001:db9::1"},
      {"trusted peer, no headers", "10.0.0.2", {}, {}, "10.0.0.2"},
      {"trusted peer, one client", "10.0.0.2", {"203.0.113.9"}, {}, "203.0.113.9"},
      {"IPv4-mapped trusted peer", "::ffff:10.0.0.2", {"203.0.113.9"}, {}, "203.0.113.9"},
      {"IPv6 trusted peer", "2001:db8::5", {"203.0.113.9"}, {}, "203.0.113.9"},
      // The left part of the chain is the client's own writing.
      {"spoofed left entry", "10.0.0.2", {"1.2.3.4, 203.0.113.9"}, {}, "203.0.113.9"},
      {"chain of proxies", "10.0.0.2", {"203.0.113.9, 10.0.0.7, 10.1.1.1"}, {}, "203.0.113.9"},
      {"several lines are one list", "10.0.0.2", {"1.2.3.4, 203.0.113.9", "10.0.0.7"}, {}, "203.0.113.9"},
      {"spaces around entries", "10.0.0.2", {"  203.0.113.9\t,10.0.0.7  "}, {}, "203.0.113.9"},
      {"IPv6 client, canonical form", "10.0.0.2", {"2001:DB9:0::0:1"}, {}, "2001:db9::1"},
      {"IPv4-mapped client", "10.0.0.2", {"::ffff:203.0.113.9"}, {}, "203.0.113.9"},
      {"X-Forwarded-For wins", "10.0.0.2", {"203.0.113.9"}, {"203.0.113.10"}, "203.0.113.9"},
      {"X-Real-IP without X-Forwarded-For", "10.0.0.2", {}, {" 203.0.113.10 "}, "203.0.113.10"},
      {"all-trusted chain, X-Real-IP", "10.0.0.2", {"10.9.9.9, 10.0.0.7"}, {"10.9.9.9"}, "10.9.9.9"},
      {"all-trusted chain, no X-Real-IP", "10.0.0.2", {"10.9.9.9, 10.0.0.7"}, {}, "10.0.0.2"},
      {"X-Real-IP not an address", "10.0.0.2", {}, {"client.example"}, "10.0.0.2"},
      {"two X-Real-IP lines", "10.0.0.2", {}, {"203.0.113.10", "203.0.113.11"}, "10.0.0.2"},
      // An entry that is no address ends what can be believed.
      {"name right of the client", "10.0.0.2", {"203.0.113.9, proxy.example"}, {"203.0.113.10"}, "10.0.0.2"},
      {"name left of the client", "10.0.0.2", {"unknown, 203.0.113.9, 10.0.0.7"}, {}, "203.0.113.9"},
      {"address with a port", "10.0.0.2", {"203.0.113.9:4711"}, {}, "10.0.0.2"},
      {"empty entry", "10.0.0.2", {"203.0.113.9,, 10.0.0.7"}, {}, "10.0.0.2"},
      {"empty line", "10.0.0.2", {""}, {"203.0.113.10"}, "10.0.0.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientAddress(trusted, c.peer, c.xff, c.real), c.want) << c.name;
  }
  // Nobody trusted: the peer, whatever the headers say.
  EXPECT_EQ(ClientAddress(TrustedProxies(), "10.0.0.2", {"203.0.113.9"}, {"203.0.113.10"}), "10.0.0.2");
}

// The server works the address out once per request from its options.
TEST(ClientAddress, ServerGivesItToEveryHandler) {
  Router router;
  router.Root().GET("/who", [](Request& req, Response& res) {
    res.Text(200, "text/plain", req.remote_ip + " " + req.ClientIP());
  });
  for (const char* setting : {"", "127.0.0.0/8"}) {
    SCOPED_TRACE(setting);
    HttpServerOptions opts;
    opts.trusted_proxies = *TrustedProxies::Parse(setting);
    testing::ServeRouter serve(router, opts);
    auto got = testing::Fetch(serve.port(), "GET", "/who",
                              {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-For", "203.0.113.9, 127.0.0.5"}});
    EXPECT_EQ(got.body, std::string(setting).empty() ? "127.0.0.1 127.0.0.1" : "127.0.0.1 203.0.113.9");
  }
}

}  // namespace
}  // namespace bc::http
