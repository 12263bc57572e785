#include "control/testing/serve.h"

#include <chrono>

namespace bc::control::testing {

RunServer::RunServer(Server& s) : s_(s) {
  // A server that does not start shows as port 0 to the test.
  thread_ = std::thread([this] { (void)s_.Start("127.0.0.1:0"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s_.ListenPort() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  port_ = s_.ListenPort();
}

RunServer::~RunServer() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  // A slow shutdown is forced; the test has its answers already.
  (void)s_.Shutdown(ctx);
  cancel();
  thread_.join();
}

}  // namespace bc::control::testing
