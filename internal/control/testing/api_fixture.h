// Test support for handler tests: a Server on a fresh migrated database
// (db::StoreTest: two tenants, the field-encryption key set).
//
// APITest drives the Server in process through its router with a signed-in
// user's token, so that a request runs the real route table, guards and
// handlers without a socket. InventoryTest also lets the Server listen on a
// loopback port and calls it over real HTTP through the one test client
// (http/testing/http_client.h) with the control secret, an API key or a
// bearer token.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/uuid.h"
#include "control/auth/api_guard.h"
#include "control/auth/tokens.h"
#include "control/server.h"
#include "db/store_fixture.h"
#include "http/testing/http_client.h"

namespace bc::control::testing {

namespace bhttp = boost::beast::http;

inline constexpr char kSecret[] = "control-secret-of-at-least-32-bytes!!";
inline constexpr char kJWTSecret[] = "jwt-secret-of-at-least-32-bytes-long!!";

struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json Json() const {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  }
};

class APITest : public db::StoreTest {
 protected:
  void SetUp() override {
    db::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = Server::New(db_.get(), kSecret, kJWTSecret, Options());
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    token_a_ = Token(tenant_a_);
    token_b_ = Token(tenant_b_);
  }

  // The options the Server is made with.
  virtual ServerOptions Options() { return {}; }

  std::string Token(const std::string& tenant, std::string_view role = kRoleAdmin) {
    auto t = GenerateToken("00000000-0000-4000-8000-000000000001", tenant, role,
                           kAccessTokenLifetime, kJWTSecret);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : std::string();
  }

  // Runs one request through the router as tenant A (or with `token`).
  Answer Do(bhttp::verb method, const std::string& path, const std::string& body = "",
            const std::string& token = "") {
    http::Request req;
    req.msg.method(method);
    req.msg.target(path);
    req.msg.set(bhttp::field::authorization, "Bearer " + (token.empty() ? token_a_ : token));
    if (!body.empty()) {
      req.msg.set(bhttp::field::content_type, "application/json");
      req.msg.body() = body;
    }
    const size_t q = path.find('?');
    req.path = path.substr(0, q);
    req.raw_path = req.path;
    if (q != std::string::npos) req.raw_query = path.substr(q + 1);
    req.remote_ip = "127.0.0.1";
    http::Response res;
    server_->router().Serve(req, res);
    return Answer{res.status == 0 ? 200 : res.status, res.body};
  }
  Answer Get(const std::string& path, const std::string& token = "") {
    return Do(bhttp::verb::get, path, "", token);
  }

  std::unique_ptr<Server> server_;
  std::string token_a_, token_b_;
};

class InventoryTest : public APITest {
 protected:
  struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
      return ToLower(a) < ToLower(b);
    }
  };
  // Request headers by name; answer headers by name in any letter case.
  using Headers = std::map<std::string, std::string>;
  struct Reply {
    int status = 0;
    std::string body;
    std::map<std::string, std::string, CaseLess> headers;
    // The body as JSON; discarded when it is not JSON.
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    std::string error() const {
      auto j = json();
      return j.is_object() && j.contains("error") && j["error"].is_string()
                 ? j["error"].get<std::string>()
                 : std::string("<no error member: " + body + ">");
    }
  };

  ServerOptions Options() override {
    ServerOptions opts;
    opts.http.workers = 4;
    return opts;
  }

  // Runs after the Server is made and before it listens (sign-on settings
  // and RegisterSSO).
  virtual void BeforeStart() {}

  void SetUp() override {
    APITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    BeforeStart();
    if (IsSkipped() || HasFatalFailure()) return;
    serve_ = std::thread([this] {
      auto st = server_->Start("127.0.0.1:0");
      EXPECT_TRUE(st) << st.error().Message();
    });
    for (int i = 0; i < 5000 && server_->ListenPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(server_->ListenPort(), 0) << "server did not listen";
  }

  void TearDown() override {
    if (server_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      // A slow shutdown shows in the test that left the server busy.
      (void)server_->Shutdown(ctx);
      cancel();
    }
    if (serve_.joinable()) serve_.join();
    server_.reset();
    APITest::TearDown();
  }

  // One request on a connection of its own.
  Reply Call(const std::string& method, const std::string& target, const Headers& headers,
             const std::string& body = "") {
    ::bc::http::testing::Headers sent(headers.begin(), headers.end());
    if (!body.empty()) sent.emplace_back("Content-Type", "application/json");
    auto got = http::testing::Fetch(server_->ListenPort(), method, target, sent, body);
    EXPECT_NE(got.status, 0) << method << " " << target << ": " << got.error;
    Reply r;
    r.status = got.status;
    r.body = std::move(got.body);
    r.headers.insert(got.headers.begin(), got.headers.end());
    return r;
  }

  // Credentials of the three kinds of caller.
  Headers Secret(const std::string& tenant) const {
    Headers h{{"X-Control-Secret", kSecret}};
    if (!tenant.empty()) h["X-Tenant-ID"] = tenant;
    return h;
  }
  // A new API key of the tenant (and, when given, bound to a sensor).
  Headers APIKey(const std::string& tenant, const std::string& sensor = "") {
    std::string key = NewUUID() + NewUUID();
    Sql("INSERT INTO api_keys (name, key_hash, tenant_id, sensor_id, scopes) "
        "VALUES ('agent', $1, NULLIF($2, '')::uuid, NULLIF($3, '')::uuid, "
        "'[\"sensor_ingest\"]'::jsonb)",
        HashKey(key), tenant, sensor);
    return {{"X-API-Key", key}};
  }
  Headers Bearer(const std::string& tenant, std::string_view role) const {
    auto token = GenerateToken(NewUUID(), tenant, role, std::chrono::seconds(600), kJWTSecret);
    EXPECT_TRUE(token);
    return {{"Authorization", "Bearer " + token.value_or("")}};
  }

  // A device made through the API; its id.
  std::string MakeDevice(const std::string& tenant, const std::string& name,
                         const std::string& address) {
    Reply r = Call("POST", "/api/devices", Secret(tenant),
                   nlohmann::json{{"name", name}, {"address", address}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().value("id", "");
  }
  // A sensor made through the API; the whole answer.
  nlohmann::json MakeSensor(const std::string& tenant, const std::string& device,
                            nlohmann::json body) {
    Reply r = Call("POST", "/api/devices/" + device + "/sensors", Secret(tenant), body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  }

  std::thread serve_;
};

}  // namespace bc::control::testing
