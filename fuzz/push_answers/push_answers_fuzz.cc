// What a push service or a webhook receiver answers a POST: the input is the
// raw HTTP answer of a loopback server, read by the senders' HTTP client
// (status, header lines, redirects on the same host, the start of the body)
// and looked up for the retry hint the push dispatcher honours.
#include <chrono>
#include <string>

#include "base/context.h"
#include "common/fuzz_input.h"
#include "common/responder.h"
#include "notify/http_post.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* poster = new bc::notify::HttpPoster(
      {.connect_timeout = std::chrono::milliseconds(500), .max_time = std::chrono::milliseconds(800)});
  bc::fuzz::Peer().Set(bc::fuzz::Text(data, size));
  const std::string url = "http://127.0.0.1:" + std::to_string(bc::fuzz::Peer().port()) + "/push/abc";
  auto answer = poster->Exchange(bc::Context::Background(), url, "{\"n\":1}",
                                 {"Content-Type: application/json", "TTL: 60"}, 4096);
  if (answer) {
    (void)answer->Header("retry-after");
    (void)answer->Header("location");
  }
  return 0;
}
