#include "http/static_files.h"

#include <gtest/gtest.h>

#include "http/middleware.h"
#include "http/testing/http_client.h"
#include "http/testing/serve_router.h"

namespace bc::http {
namespace {

using testing::Fetch;

// The folder of the tree that is served, as the control server's dashboard.
constexpr std::string_view kDashboardRoot = "dashboard/dist";

const std::string kIndex = "<!doctype html><title>Brindlecot</title><div id=\"root\"></div>";

std::vector<EmbeddedFile> Tree() {
  static const std::string js = "console.log(1)";
  static const std::string sw = "self.addEventListener('push', () => {})";
  static const std::string manifest = "{\"name\":\"Brindlecot\"}";
  static const std::string icon = "\x89PNG\r\n\x1a\nxxxx";
  return {{"dashboard/dist/index.html", kIndex},
          {"dashboard/dist/assets/index-abc123.js", js},
          {"dashboard/dist/sw.js", sw},
          {"dashboard/dist/manifest.webmanifest", manifest},
          {"dashboard/dist/favicon-32.png", icon},
          {"other/secret.txt", "not served"}};
}

class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use(Recovery());
    router_.Use(SecurityHeaders());
    auto sub = FileTree(Tree()).Sub(kDashboardRoot);
    ASSERT_TRUE(sub.has_value());
    router_.NoRoute(DashboardFallback(std::move(*sub)));
    serve_ = std::make_unique<testing::ServeRouter>(router_);
  }
  Router router_;
  std::unique_ptr<testing::ServeRouter> serve_;
};

TEST_F(FallbackTest, RulesInOrder) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // "" to skip; "INDEX" for the index page
    std::string type_prefix;
  } cases[] = {
      // Step 1: unmatched API paths keep a JSON answer, whatever the method.
      {"GET", "/api/v2/nothing", 404, R"({"error":"not found"})", "application/json; charset=utf-8"},
      {"POST", "/api/v2/sensors/x", 404, R"({"error":"not found"})", "application/json"},
      {"GET", "/api/", 404, R"({"error":"not found"})", "application/json"},
      // Only the five-character prefix selects step 1.
      {"GET", "/api", 200, "INDEX", "text/html"},
      {"GET", "/apifoo", 200, "INDEX", "text/html"},
      // Step 2: files under the asset and icon prefixes, missing ones 404 plain.
      {"GET", "/assets/index-abc123.js", 200, "console.log(1)", "text/javascript"},
      {"GET", "/assets/index-gone.js", 404, "404 page not found\n", "text/plain"},
      {"GET", "/assets/", 404, "", "text/plain"},
      {"GET", "/favicon-32.png", 200, "", "image/png"},
      {"GET", "/favicon.ico", 404, "404 page not found\n", "text/plain"},
      {"GET", "/assets/../sw.js", 200, "", "text/javascript"},
      // Step 3: exact names.
      {"GET", "/sw.js", 200, "", "text/javascript"},
      {"GET", "/manifest.webmanifest", 200, "", "application/manifest+json"},
      {"GET", "/manifest.json", 404, "404 page not found\n", "text/plain"},
      {"GET", "/robots.txt", 404, "404 page not found\n", "text/plain"},
      {"GET", "/sw.mjs", 404, "404 page not found\n", "text/plain"},
      // Step 4: every other path is the index page.
      {"GET", "/", 200, "INDEX", "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, "INDEX", "text/html"},
      {"GET", "/dashboard", 200, "INDEX", "text/html"},
      {"GET", "/devices/6f1c0a52-8d57-4bb0-9c2a-7f1e2d3c4b5a", 200, "INDEX", "text/html"},
      {"GET", "/reset-password/abc/def", 200, "INDEX", "text/html"},
      {"POST", "/dashboard", 200, "INDEX", "text/html"},
      {"GET", "/../other/secret.txt", 200, "INDEX", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Fetch(serve_->port(), c.method, c.target);
    ASSERT_EQ(r.status, c.status) << r.error;
    if (c.body == "INDEX") {
      EXPECT_EQ(r.body, kIndex);
    } else if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Header("content-type").rfind(c.type_prefix, 0), 0u) << r.Header("content-type");
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_FALSE(r.Header("content-security-policy").empty());
  }
}

TEST_F(FallbackTest, ByteRanges) {
  auto r = Fetch(serve_->port(), "GET", "/assets/index-abc123.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "console");
  EXPECT_EQ(r.Header("content-range"), "bytes 0-6/14");
  r = Fetch(serve_->port(), "GET", "/assets/index-abc123.js", {{"Range", "bytes=-3"}});
  EXPECT_EQ(r.body, "(1)");
  r = Fetch(serve_->port(), "GET", "/assets/index-abc123.js", {{"Range", "bytes=99-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.Header("content-range"), "bytes */14");
  r = Fetch(serve_->port(), "HEAD", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), std::to_string(kIndex.size()));
}

TEST(FileTree, SubOfAMissingFolderFails) {
  auto sub = FileTree(std::vector<EmbeddedFile>{{"web/x.html", "x"}}).Sub(kDashboardRoot);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().Message(), "open dashboard/dist: file does not exist");
}

}  // namespace
}  // namespace bc::http
