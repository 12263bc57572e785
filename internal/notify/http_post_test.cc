// The HTTP client of the senders: its redirect policy, its deadlines, its
// refusals, and TLS with a test authority.
#include "notify/http_post.h"

#include <gtest/gtest.h>

#include <ctime>

#include "testing/receiver.h"

namespace bc::notify {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;

std::vector<std::string> Json() { return {"Content-Type: application/json"}; }

TEST(HttpPost, RedirectsOnTheSameHostAreFollowed) {
  Receiver rx;
  rx.Route("/found", {302, {}, {{"Location", "/landed"}}});
  rx.Route("/temp", {307, {}, {{"Location", rx.URL("/again")}}});
  HttpPoster http;
  auto st = http.Post(Context::Background(), rx.URL("/found"), "{}", Json());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, 200);
  st = http.Post(Context::Background(), rx.URL("/temp"), R"({"a":1})", Json());
  ASSERT_TRUE(st) << st.error().Message();
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "GET");  // 302: the method becomes GET, without the body
  EXPECT_EQ(reqs[1].target, "/landed");
  EXPECT_EQ(reqs[3].method, "POST");  // 307: the same POST again
  EXPECT_EQ(reqs[3].body, R"({"a":1})");
}

TEST(HttpPost, RedirectsElsewhereAreRefused) {
  Receiver rx;
  const std::string other_host = "http://localhost:" + std::to_string(rx.port()) + "/x";
  rx.Route("/host", {302, {}, {{"Location", other_host}}});
  rx.Route("/proto", {301, {}, {{"Location", "file:///etc/passwd"}}});
  rx.Route("/loop", {302, {}, {{"Location", "/loop"}}});
  HttpPoster http;
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"/host", "redirect to another host refused (http://localhost:" + std::to_string(rx.port()) + ")"},
      {"/proto", "redirect to a protocol other than http or https refused"},
      {"/loop", "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto st = http.Post(Context::Background(), rx.URL(c.path), "{}", Json());
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Message(), "Post \"" + rx.URL("") + "\": " + c.want);
    EXPECT_TRUE(IsRefused(st.error())) << c.path;
  }
  for (const auto& r : rx.Requests()) EXPECT_NE(r.target, "/x");
}

TEST(HttpPost, AHangingReceiverIsCutAtTheDeadline) {
  Receiver rx;
  rx.Route("/", {200, 60s, {}});
  HttpPoster http;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto st = http.Post(ctx, rx.URL("/services/T0/B0/secret-token"), "{}", Json());
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(st.error().Message(), "Post \"" + rx.URL("") +
                                      "\": context deadline exceeded");
}

TEST(HttpPost, ErrorTextsNeverShowThePath) {
  HttpPoster http;
  // A closed port: the transport's own error names the host, not the token.
  auto st = http.Post(Context::Background(), "http://127.0.0.1:1/services/T0/B0/secret-token", "{}", Json());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("secret-token"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("Post \"http://127.0.0.1:1\": ")) << st.error().Message();
  EXPECT_FALSE(IsRefused(st.error()));  // the network failed, not the policy
}

TEST(HttpPost, ExchangeKeepsTheFinalAnswerHeadAndTheStartOfItsBody) {
  Receiver rx;
  rx.Route("/moved", {307, {}, {{"Location", "/limited"}}});
  rx.Route("/limited", {429, {}, {{"Retry-After", "5"}}, "slow down, please"});
  HttpPoster http;
  auto a = http.Exchange(Context::Background(), rx.URL("/moved"), "x", {}, 4);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->status, 429);
  EXPECT_EQ(a->Header("retry-after"), "5");
  EXPECT_EQ(a->Header("location"), "");  // the redirect's head is gone
  EXPECT_EQ(a->body, "slow");
  EXPECT_TRUE(a->truncated);

  auto full = http.Exchange(Context::Background(), rx.URL("/limited"), "x", {}, 1 << 20);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, "slow down, please");
  EXPECT_FALSE(full->truncated);
}

TEST(HttpPost, KeepSchemeRefusesAnUpgradeToHttps) {
  Receiver rx;
  rx.Route("/up", {308, {}, {{"Location", "https://127.0.0.1:" + std::to_string(rx.port()) + "/x"}}});
  HttpPoster http({.keep_scheme = true});
  auto st = http.Post(Context::Background(), rx.URL("/up"), "{}", Json());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Post \"" + rx.URL("") + "\": redirect to another scheme refused");
  EXPECT_TRUE(IsRefused(st.error()));
}

TEST(HttpPost, TlsWithAnAuthorityHandedIn) {
  bc::testing::CertAuthority ca;
  auto kp = ca.Issue({"127.0.0.1"}, std::time(nullptr) - 3600, std::time(nullptr) + 3600);
  Receiver rx(bc::testing::ServerTLS(kp));
  bc::testing::TempDir dir;
  auto ca_file = dir.Write("ca.pem", ca.cert_pem());

  HttpPoster trusting(HttpPostOptions{.ca_file = ca_file});
  auto st = trusting.Post(Context::Background(), rx.URL("/t"), "{}", Json());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, 200);

  HttpPoster system_roots;
  EXPECT_FALSE(system_roots.Post(Context::Background(), rx.URL("/t"), "{}", Json()));
}

}  // namespace
}  // namespace bc::notify
