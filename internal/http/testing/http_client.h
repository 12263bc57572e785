// Test support: a small blocking HTTP/1.1 client on loopback, and raw
// socket helpers for misbehaving clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bc::http::testing {

struct Reply {
  int status = 0;  // 0 when the exchange failed
  std::map<std::string, std::string> headers;  // names in lower case; the last value of each
  std::multimap<std::string, std::string> all_headers;  // every value, in order
  std::string body;
  std::string error;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::vector<std::string> HeaderValues(const std::string& lower_name) const {
    std::vector<std::string> out;
    for (auto [it, end] = all_headers.equal_range(lower_name); it != end; ++it) out.push_back(it->second);
    return out;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection to 127.0.0.1:port; with `from` (a
// loopback address such as 127.0.0.2) the connection leaves from there, so
// the server sees another peer.
Reply Fetch(uint16_t port, const std::string& method, const std::string& target,
            const Headers& headers = {}, const std::string& body = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(10), const std::string& from = {});

// A raw connection: sends bytes as given and reads what comes back.
class RawConn {
 public:
  explicit RawConn(uint16_t port);
  ~RawConn();
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads until the peer closes or `timeout` passes; the bytes read.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // Reads until the bytes read so far contain `needle`, the peer closes or
  // `timeout` passes; all bytes read.
  std::string ReadUntil(const std::string& needle, std::chrono::milliseconds timeout);
  // True when the peer closed the connection within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace bc::http::testing
