#include "testing/python_peer.h"

#include "net/httpclient.h"

namespace bc::testing {

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args, std::string what)
    : what_(std::move(what)) {
  const std::string port_file = dir_.path() + "/port";
  std::vector<std::string> argv = {"/usr/bin/python3", script, "--port-file", port_file};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!daemon_.Start(argv, dir_.path() + "/peer.log")) return;
  WaitUntil([&] { return !ReadFile(port_file).empty() || !daemon_.Running(); });
  const std::string text = ReadFile(port_file);
  if (!text.empty()) port_ = std::stoi(text);
}

std::string PythonPeer::why() const {
  return what_ + " did not start: " + ReadFile(dir_.path() + "/peer.log");
}

bool PythonPeer::PostJSON(const std::string& path, const nlohmann::json& body) const {
  net::HttpRequest req;
  req.method = "POST";
  req.url = base() + path;
  req.body = body.dump();
  req.keep_limit = 1 << 16;
  req.timeout = std::chrono::seconds(10);
  return net::HttpDo(Context::Background(), req).status == 200;
}

nlohmann::json PythonPeer::GetJSON(const std::string& path) const {
  net::HttpRequest req;
  req.url = base() + path;
  req.keep_limit = 1 << 16;
  req.timeout = std::chrono::seconds(10);
  return nlohmann::json::parse(net::HttpDo(Context::Background(), req).body, nullptr, false);
}

}  // namespace bc::testing
