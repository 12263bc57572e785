// A small WS-Management client for the remote shell of Windows Remote
// Management: create a shell, run one command line, receive its output
// until the command is done, signal it to terminate, delete the shell.
//
// HTTP runs on the network kit's client, so that every request ends when the
// context does; responses and the collected output are capped.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace bc::plugins::winrm {

struct Endpoint {
  std::string url;  // http(s)://host:port/wsman
  bool insecure = false;
  std::string username;
  std::string password;
};

struct ClientParams {
  std::string operation_timeout = "PT60S";  // WS-Management OperationTimeout
  std::string locale = "en-US";
  int max_envelope_size = 153600;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds header_timeout{60000};
};

// What one command gave.
struct Output {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
};

// "http" or "https" + "://" + host + ":" + port + "/wsman", the host in
// square brackets when it holds a colon.
std::string EndpointURL(const std::string& host, int64_t port, bool https);

class Client {
 public:
  static StatusOr<std::unique_ptr<Client>> New(Endpoint endpoint, ClientParams params);
  ~Client();

  // Runs one command line in a new shell and collects its output. When the
  // context ends first, gives the context's error.
  StatusOr<Output> Run(const Context& ctx, const std::string& command_line);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bc::plugins::winrm
