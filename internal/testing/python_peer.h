// A test peer written in python3 (run by /usr/bin/python3 with Debian's
// packages): started with "--port-file <file>" and its own arguments, it
// binds a free loopback port and writes it to that file.
//
// Test code only.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/peers.h"

namespace bc::testing {

class PythonPeer {
 public:
  PythonPeer(const std::string& script, const std::vector<std::string>& args, std::string what);
  bool ok() const { return port_ != 0; }
  // Why it did not start, with its log.
  std::string why() const;
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // POST base()+path with `body`; true on 200.
  bool PostJSON(const std::string& path, const nlohmann::json& body) const;
  // GET base()+path as JSON (discarded when it is none).
  nlohmann::json GetJSON(const std::string& path) const;

 private:
  std::string what_;
  TempDir dir_;
  Daemon daemon_;
  int port_ = 0;
};

}  // namespace bc::testing
