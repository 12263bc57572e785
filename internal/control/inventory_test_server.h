// Test support for the device, sensor and metric routes: a migrated
// database of its own (db::StoreTest: two tenants, the field-encryption key
// set) and a control server listening on a loopback port, called over real
// HTTP with the control secret, an API key or a bearer token.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "control/api_guard.h"
#include "control/server.h"
#include "control/tokens.h"
#include "db/store_fixture.h"

namespace bc::control::testing {

using Headers = std::map<std::string, std::string>;

struct Reply {
  int status = 0;
  std::string body;
  Headers headers;
  // The body as JSON; discarded when it is not JSON.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string error() const {
    auto j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string()
               ? j["error"].get<std::string>()
               : std::string("<no error member: " + body + ">");
  }
};

inline constexpr char kSecret[] = "control-secret-of-at-least-32-bytes!!";
inline constexpr char kJWTSecret[] = "jwt-secret-of-at-least-32-bytes-long!!";

class InventoryTest : public db::StoreTest {
 protected:
  void SetUp() override {
    db::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ServerOptions opts;
    opts.http.workers = 4;
    auto s = Server::New(db_.get(), kSecret, kJWTSecret, std::move(opts));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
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
      (void)server_->Shutdown(ctx);
      cancel();
    }
    if (serve_.joinable()) serve_.join();
    server_.reset();
    db::StoreTest::TearDown();
  }

  // One request on a connection of its own.
  Reply Call(const std::string& method, const std::string& target, const Headers& headers,
             const std::string& body = "") {
    namespace http = boost::beast::http;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sock(ioc);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_->ListenPort()});
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> resp;
    http::read(sock, buf, resp);
    Reply r;
    r.status = static_cast<int>(resp.result_int());
    r.body = resp.body();
    for (const auto& f : resp) r.headers[std::string(f.name_string())] = std::string(f.value());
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

  std::unique_ptr<Server> server_;
  std::thread serve_;
};

}  // namespace bc::control::testing
