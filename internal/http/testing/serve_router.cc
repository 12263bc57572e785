#include "http/testing/serve_router.h"

#include <stdexcept>

namespace bc::http::testing {

ServeRouter::ServeRouter(const Router& r, HttpServerOptions o) : srv_(r, o) {
  if (auto st = srv_.Listen("127.0.0.1:0"); !st) throw std::runtime_error(st.error().Message());
  // Serve fails only when Listen did, which the line above reports.
  thread_ = std::thread([this] { (void)srv_.Serve(); });
}

Status ServeRouter::Shutdown(std::chrono::milliseconds grace) {
  shut_ = true;
  auto [ctx, cancel] = WithTimeout(Context::Background(), grace);
  auto st = srv_.Shutdown(ctx);
  cancel();
  return st;
}

ServeRouter::~ServeRouter() {
  // A slow shutdown is forced; the test has its answers already.
  if (!shut_) (void)Shutdown(std::chrono::seconds(2));
  thread_.join();
}

}  // namespace bc::http::testing
