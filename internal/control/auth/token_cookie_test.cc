#include "control/auth/token_cookie.h"

#include <gtest/gtest.h>

namespace bc::control {

namespace bhttp = boost::beast::http;

namespace {

TEST(TokenCookie, SecureEverywhereButOnThisMachine) {
  struct Case {
    std::string target, host;
    bool secure;
  } cases[] = {
      {"/x", "localhost", false},
      {"/x", "localhost:28090", false},
      {"/x", "127.0.0.1:8080", false},
      {"/x", "[::1]:8080", false},
      {"/x", "[::1]", false},
      {"/x", "example.com", true},
      {"/x", "localhost.example.com", true},
      {"/x", "127.0.0.2", true},
      {"/x", "[::2]:80", true},
      {"/x", "", true},
      {"http://localhost:9/x", "example.com", false},
      {"http://example.com/x", "localhost", true},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.msg.target(c.target);
    if (!c.host.empty()) req.msg.set(bhttp::field::host, c.host);
    EXPECT_EQ(IsSecureRequest(req), c.secure) << c.target << " " << c.host;
  }
  http::Request req;
  req.msg.set(bhttp::field::host, "monitor.example.com");
  http::Response res;
  SetTokenCookie(req, res, "tok", std::chrono::seconds(900));
  EXPECT_EQ(res.Header("Set-Cookie"),
            "brindlecot_token=tok; Path=/; Max-Age=900; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace
}  // namespace bc::control
