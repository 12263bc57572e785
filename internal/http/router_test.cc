#include "http/router.h"

#include <gtest/gtest.h>

#include "http/testing/http_client.h"
#include "http/testing/serve_router.h"

namespace bc::http {
namespace {

using testing::Fetch;

// Answers "<route path>|<name>=<value>,..." so a case can see which route
// ran with which parameters.
Handler Echo(std::string route) {
  return [route](Request& req, Response& res) {
    std::string text = route + "|";
    for (const auto& [k, v] : req.params) text += k + "=" + v + ",";
    res.Text(200, "text/plain", text);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteGroup root = router_.Root();
    for (const char* p : {"/api/v2/devices", "/api/v2/devices/:id", "/api/v2/devices/:id/sensors",
                          "/api/v2/groups/assign", "/api/v2/groups/:id", "/api/v2/groups/:id/move",
                          "/files/:name/raw", "/files/latest/meta"}) {
      root.GET(p, Echo(p));
    }
    root.POST("/api/v2/devices", Echo("POST /api/v2/devices"));
    root.DELETE("/api/v2/sensors/:sensorId", Echo("DELETE /api/v2/sensors/:sensorId"));
    router_.NoRoute([](Request&, Response& res) { res.Text(404, "text/plain", "fallback"); });
    ASSERT_FALSE(router_.Err().has_value());
    serve_ = std::make_unique<testing::ServeRouter>(router_);
  }
  void TearDown() override { serve_.reset(); }

  Router router_;
  std::unique_ptr<testing::ServeRouter> serve_;
};

TEST_F(RouterTest, MatchingTable) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;      // exact body, or empty to skip
    std::string location;  // for redirects
  } cases[] = {
      {"GET", "/api/v2/devices", 200, "/api/v2/devices|", ""},
      {"POST", "/api/v2/devices", 200, "POST /api/v2/devices|", ""},
      {"GET", "/api/v2/devices/d-1", 200, "/api/v2/devices/:id|id=d-1,", ""},
      {"GET", "/api/v2/devices/d-1/sensors", 200, "/api/v2/devices/:id/sensors|id=d-1,", ""},
      // Parameters are decoded path segments.
      {"GET", "/api/v2/devices/a%20b", 200, "/api/v2/devices/:id|id=a b,", ""},
      // A static segment wins over a parameter at the same place...
      {"GET", "/api/v2/groups/assign", 200, "/api/v2/groups/assign|", ""},
      {"GET", "/api/v2/groups/g-7", 200, "/api/v2/groups/:id|id=g-7,", ""},
      // ...and the parameter branch is tried when the static one has no route.
      {"GET", "/api/v2/groups/assign/move", 200, "/api/v2/groups/:id/move|id=assign,", ""},
      {"GET", "/files/latest/raw", 200, "/files/:name/raw|name=latest,", ""},
      {"GET", "/files/latest/meta", 200, "/files/latest/meta|", ""},
      // Trailing slash: 301 for GET, 307 otherwise, query kept.
      {"GET", "/api/v2/devices/", 301, "", "/api/v2/devices"},
      {"GET", "/api/v2/devices/?x=1", 301, "", "/api/v2/devices?x=1"},
      {"POST", "/api/v2/devices/", 307, "", "/api/v2/devices"},
      {"DELETE", "/api/v2/sensors/s-1/", 307, "", "/api/v2/sensors/s-1"},
      // No 405: a known path under another method goes to the fallback.
      {"GET", "/api/v2/sensors/s-1", 404, "fallback", ""},
      {"PUT", "/api/v2/devices", 404, "fallback", ""},
      {"DELETE", "/api/v2/devices/", 404, "fallback", ""},
      // An empty segment never matches a parameter.
      {"GET", "/api/v2/devices//sensors", 404, "fallback", ""},
      {"GET", "/nowhere", 404, "fallback", ""},
      {"GET", "/", 404, "fallback", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Fetch(serve_->port(), c.method, c.target);
    ASSERT_EQ(r.status, c.status) << r.error << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.Header("location"), c.location);
    }
  }
}

TEST(RouterTable, RefusesDuplicatesAndConflictingParameterNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> routes;
    bool ok;
  } cases[] = {
      {{{"GET", "/a/:id"}, {"POST", "/a/:id"}, {"GET", "/a/:id/b"}, {"GET", "/a/static"}}, true},
      {{{"GET", "/a/:id"}, {"GET", "/a/:id"}}, false},
      {{{"GET", "/a"}, {"GET", "/a/"}}, true},
      {{{"GET", "/a/:id"}, {"PUT", "/a/:name"}}, false},
      {{{"GET", "/a/:id/x"}, {"GET", "/a/:sensorId/y"}}, false},
      {{{"GET", "/a/:"}}, false},
  };
  for (const auto& c : cases) {
    Router r;
    RouteGroup root = r.Root();
    for (const auto& [m, p] : c.routes) root.Handle(m, p, {}, Echo(p));
    EXPECT_EQ(!r.Err().has_value(), c.ok) << (r.Err() ? r.Err()->Message() : "no error");
  }
}

TEST(RouterChain, GroupsCopyTheirChainAndGuardsEndIt) {
  Router r;
  auto mark = [](std::string tag) {
    return [tag](Request& req, Response&, Next next) {
      req.SetValue("trail", req.Value("trail").value_or("") + tag);
      next();
    };
  };
  r.Use(mark("G"));
  RouteGroup a = r.Group("/a", {mark("a")});
  RouteGroup before = a.Group("/before");
  a.Use(mark("u"));  // only routes registered after this see it
  RouteGroup after = a.Group("/after");
  auto trail = [](Request& req, Response& res) { res.Text(200, "text/plain", req.Value("trail").value_or("")); };
  before.GET("/x", trail);
  after.GET("/x", {mark("r")}, trail);
  a.GET("/stop", {[](Request&, Response& res, Next) { res.Error(403, "no"); }}, trail);
  testing::ServeRouter s(r);
  EXPECT_EQ(Fetch(s.port(), "GET", "/a/before/x").body, "Ga");
  EXPECT_EQ(Fetch(s.port(), "GET", "/a/after/x").body, "Gaur");
  auto stopped = Fetch(s.port(), "GET", "/a/stop");
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(stopped.body, R"({"error":"no"})");
}

}  // namespace
}  // namespace bc::http
