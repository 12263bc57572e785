#include "identity/captcha.h"

#include <gtest/gtest.h>

#include "testing/peers.h"

namespace bc::identity {
namespace {

namespace pt = bc::testing;
using namespace std::chrono_literals;

TEST(Captcha, TokenComesFromEitherBodyMember) {
  struct Case {
    const char* body;
    const char* token;
  } cases[] = {
      {R"({"cf-turnstile-response":"a","turnstileToken":"b"})", "a"},
      {R"({"cf-turnstile-response":"","turnstileToken":"b"})", "b"},
      {R"({"turnstileToken":"b","username":"u"})", "b"},
      {R"({"username":"u"})", ""},
      {R"({"cf-turnstile-response":7})", ""},
      {R"(["a"])", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CaptchaTokenFromBody(c.body), c.token) << c.body;
}

// The verification endpoint, played by a local server.
TEST(Captcha, VerifiesAgainstTheEndpointAndTreatsEveryFailureAsRefusal) {
  pt::HttpResponse answer;
  pt::HttpServer endpoint([&](const pt::HttpRequest&) { return answer; });
  CaptchaVerifier v({.verify_url = endpoint.URL("/turnstile/v0/siteverify")});
  auto ctx = Context::Background();

  answer.body = R"({"success":true,"error-codes":[]})";
  EXPECT_TRUE(v.Verify(ctx, "s3cret&=", "tok en", "203.0.113.9"));
  auto sent = endpoint.last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/turnstile/v0/siteverify");
  EXPECT_EQ(sent.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.body, "remoteip=203.0.113.9&response=tok+en&secret=s3cret%26%3D");
  EXPECT_TRUE(v.Verify(ctx, "s", "t", ""));
  EXPECT_EQ(endpoint.last().body, "response=t&secret=s") << "no remoteip when unknown";

  struct Case {
    const char* what;
    int status;
    const char* body;
  } refusals[] = {
      {"refused", 200, R"({"success":false})"},
      {"server error", 500, R"({"success":true})"},
      {"not an object", 200, "[true]"},
      {"not JSON", 200, "ok"},
      {"success not a boolean", 200, R"({"success":"true"})"},
  };
  for (const auto& c : refusals) {
    answer.status = c.status;
    answer.body = c.body;
    EXPECT_FALSE(v.Verify(ctx, "s", "t", "")) << c.what;
  }

  const int before = endpoint.requests();
  EXPECT_FALSE(v.Verify(ctx, "s", "  \t", ""));
  EXPECT_EQ(endpoint.requests(), before) << "a blank token is refused without asking";
}

TEST(Captcha, AnUnreachableOrHangingEndpointIsARefusal) {
  int port = 0;
  {
    pt::HttpServer gone([](const pt::HttpRequest&) { return pt::HttpResponse{}; });
    port = gone.port();
  }
  CaptchaVerifier down({.verify_url = "http://127.0.0.1:" + std::to_string(port) + "/v"});
  EXPECT_FALSE(down.Verify(Context::Background(), "s", "t", ""));

  pt::BlackholeListener hole;
  CaptchaVerifier hung({.verify_url = "http://127.0.0.1:" + std::to_string(hole.port()) + "/v",
                        .timeout = 200ms});
  EXPECT_FALSE(hung.Verify(Context::Background(), "s", "t", ""));
}

}  // namespace
}  // namespace bc::identity
