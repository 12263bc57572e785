// Test support for handler tests: a Server on a fresh migrated database,
// driven in process through its router with a signed-in user's token, so
// that a request runs the real route table, guards and handlers without a
// socket.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/server.h"
#include "control/tokens.h"
#include "db/store_fixture.h"

namespace bc::control::testing {

struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json Json() const {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  }
};

class APITest : public db::StoreTest {
 protected:
  static constexpr char kJWTSecret[] = "handler-test-jwt-secret-0123456789abcdef";

  void SetUp() override {
    db::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = Server::New(db_.get(), "handler-test-control-secret-0123456789ab", kJWTSecret);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    token_a_ = Token(tenant_a_);
    token_b_ = Token(tenant_b_);
  }

  std::string Token(const std::string& tenant, std::string_view role = kRoleAdmin) {
    auto t = GenerateToken("00000000-0000-4000-8000-000000000001", tenant, role,
                           kAccessTokenLifetime, kJWTSecret);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : std::string();
  }

  // Runs one request through the router as tenant A (or with `token`).
  Answer Do(http::verb method, const std::string& path, const std::string& body = "",
            const std::string& token = "") {
    Request req;
    req.msg.method(method);
    req.msg.target(path);
    req.msg.set(http::field::authorization, "Bearer " + (token.empty() ? token_a_ : token));
    if (!body.empty()) {
      req.msg.set(http::field::content_type, "application/json");
      req.msg.body() = body;
    }
    req.path = path;
    req.raw_path = path;
    req.remote_ip = "127.0.0.1";
    Response res;
    server_->router().Serve(req, res);
    return Answer{res.status == 0 ? 200 : res.status, res.body};
  }
  Answer Get(const std::string& path, const std::string& token = "") {
    return Do(http::verb::get, path, "", token);
  }

  std::unique_ptr<Server> server_;
  std::string token_a_, token_b_;
};

}  // namespace bc::control::testing
