#include "sensor/plugins/ssh/ssh.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "net/netio.h"
#include "sensor/plugins/common/params.h"
#include "sensor/plugins/ssh/parsers.h"

namespace bc::plugins::ssh {

namespace {

// Key files and command output larger than this are refused.
constexpr size_t kMaxKeyFile = 1 << 20;
constexpr size_t kMaxOutput = 1 << 20;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

struct SessionDeleter {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

struct ChannelDeleter {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// Reads a private key file: a regular file of bounded size, opened so that
// a FIFO or device cannot hold the check up.
StatusOr<std::string> ReadKeyFile(const std::string& path) {
  net::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Errorf("stat {}: {}", path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path));
  if (static_cast<size_t>(st.st_size) > kMaxKeyFile) {
    return Fail(Errorf("read {}: file larger than {} bytes", path, kMaxKeyFile));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read {}: {}", path, ErrnoText(errno)));
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxKeyFile) return Fail(Errorf("read {}: file larger than {} bytes", path, kMaxKeyFile));
  }
  return out;
}

// The exit of the remote command, reported through channel callbacks.
struct Exit {
  bool status_seen = false;
  int status = 0;
  std::string signal;
};

void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  auto* e = static_cast<Exit*>(userdata);
  e->status_seen = true;
  e->status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  static_cast<Exit*>(userdata)->signal = signal ? signal : "?";
}

class Plugin final : public sensor::Plugin {
 public:
  explicit Plugin(KnownHosts known) : known_(std::move(known)) {}
  std::string Name() const override { return "ssh"; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override;

 private:
  // Waits for the session's socket in the direction the library needs.
  static Status WaitSession(const net::CancelFd& cancel, ssh_session s) {
    short events = POLLIN;
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) events |= POLLOUT;
    auto w = net::WaitEvents(cancel, ssh_get_fd(s), events, std::nullopt);
    if (!w) return Fail(w.error());
    return Ok();
  }

  Status Connect(const net::CancelFd& cancel, ssh_session s, const std::string& addr,
                 const std::string& password, ssh_key key) const;

  KnownHosts known_;
};

sensor::Result Crit(std::string msg) {
  sensor::Result r;
  r.status = "crit";
  r.message = std::move(msg);
  return r;
}

Status Plugin::Connect(const net::CancelFd& cancel, ssh_session s, const std::string& addr,
                       const std::string& password, ssh_key key) const {
  for (;;) {
    int rc = ssh_connect(s);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return Fail(Errorf("ssh: handshake failed: {}", ssh_get_error(s)));
    if (auto st = WaitSession(cancel, s); !st) return st;
  }
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
      return Fail(Errorf("ssh: handshake failed: host key mismatch for {}", addr));
    case SSH_KNOWN_HOSTS_OTHER:
      return Fail(Errorf("ssh: handshake failed: host key of another type is listed for {}", addr));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return Fail(Errorf("ssh: handshake failed: host key for {} is not known", addr));
    default:
      return Fail(Errorf("ssh: handshake failed: host key check: {}", ssh_get_error(s)));
  }

  std::vector<std::string> tried;
  auto attempt = [&](auto&& call) -> StatusOr<bool> {
    for (;;) {
      int rc = call();
      if (rc == SSH_AUTH_SUCCESS) return true;
      if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return false;
      if (rc == SSH_AUTH_ERROR) return Fail(Errorf("ssh: authentication: {}", ssh_get_error(s)));
      if (auto st = WaitSession(cancel, s); !st) return Fail(st.error());
    }
  };
  if (key) {
    tried.emplace_back("publickey");
    auto ok = attempt([&] { return ssh_userauth_publickey(s, nullptr, key); });
    if (!ok) return Fail(ok.error());
    if (*ok) return Ok();
  }
  if (!password.empty()) {
    tried.emplace_back("password");
    auto ok = attempt([&] { return ssh_userauth_password(s, nullptr, password.c_str()); });
    if (!ok) return Fail(ok.error());
    if (*ok) return Ok();
  }
  return Fail(Errorf("ssh: unable to authenticate, attempted methods {}, no supported methods remain",
                     FormatList(tried)));
}

StatusOr<sensor::Result> Plugin::Check(const Context& ctx, const std::string& target,
                                       const sensor::Params& params) {
  const int64_t port = PositiveInt(params, "port", 22);
  const std::string username = PlainText(params, "username", "root");
  const std::string password = PlainText(params, "password", "");
  const std::string key_path = PlainText(params, "key_path", "");
  const std::string command = PlainText(params, "command", "cpu_load");
  const std::string script = PlainText(params, "script", "");
  const std::string path = PlainText(params, "path", "/");
  const int64_t timeout_ms = PositiveInt(params, "timeout_ms", 10000);

  InitLibrary();
  KeyPtr key;
  if (!key_path.empty()) {
    auto text = ReadKeyFile(key_path);
    if (!text) return Unknown(fmt::format("read key {}: {}", key_path, text.error().Message()));
    ssh_key k = nullptr;
    if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK) {
      return Unknown(
          "parse key: ssh: cannot parse the private key (malformed, or protected by a pass phrase)");
    }
    key.reset(k);
  }
  if (!key && password.empty()) {
    return Unknown("no SSH auth method provided (set password or key_path)");
  }

  const std::string addr = JoinHostPort(target, port);
  net::CancelFd cancel(ctx);
  const auto before_connect = [&](const Error& err) -> sensor::Result {
    if (ctx.Done()) return Unknown("context cancelled before SSH connect");
    return Crit(fmt::format("SSH connect to {}: {}", addr, err.Message()));
  };
  if (ctx.Done()) return Unknown("context cancelled before SSH connect");
  if (port > 65535) return Crit(fmt::format("SSH connect to {}: dial tcp: invalid port", addr));

  auto fd = net::DialTCP(cancel, target, static_cast<uint16_t>(port),
                         net::After(std::chrono::milliseconds(timeout_ms)));
  if (!fd) return before_connect(fd.error());
  // The library leaves a socket it was handed open: it is closed here,
  // after the session that uses it is gone.
  net::UniqueFd sock = std::move(*fd);
  socket_t sock_fd = sock.get();

  SessionPtr session(ssh_new());
  if (!session) return Crit(fmt::format("SSH connect to {}: cannot create a session", addr));
  ssh_session s = session.get();
  // The agent's own SSH client configuration plays no part in checks.
  bool no = false;
  int iport = static_cast<int>(port);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_FD, &sock_fd);
  ssh_options_set(s, SSH_OPTIONS_HOST, target.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &iport);
  ssh_options_set(s, SSH_OPTIONS_USER, username.c_str());
  if (!known_.user_file.empty()) ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_.user_file.c_str());
  if (!known_.global_file.empty()) {
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known_.global_file.c_str());
  }
  ssh_set_blocking(s, 0);

  if (auto st = Connect(cancel, s, addr, password, key.get()); !st) return before_connect(st.error());

  const Command cmd = CommandFor(command, script, path);
  const auto during_command = [&]() { return Unknown("context cancelled during SSH command"); };

  // Declared before the channel so that they outlive it.
  Exit exit;
  ssh_channel_callbacks_struct callbacks{};
  ChannelPtr channel(ssh_channel_new(s));
  if (!channel) return Crit(fmt::format("SSH new session: {}", ssh_get_error(s)));
  for (;;) {
    int rc = ssh_channel_open_session(channel.get());
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return Crit(fmt::format("SSH new session: {}", ssh_get_error(s)));
    if (auto st = WaitSession(cancel, s); !st) {
      if (ctx.Done()) return during_command();
      return Crit(fmt::format("SSH new session: {}", st.error().Message()));
    }
  }

  callbacks.userdata = &exit;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;
  ssh_callbacks_init(&callbacks);
  ssh_set_channel_callbacks(channel.get(), &callbacks);

  auto command_error = [&](const std::string& why) {
    return Crit(fmt::format("SSH command {}: {}", Quote(cmd.line), why));
  };
  for (;;) {
    int rc = ssh_channel_request_exec(channel.get(), cmd.line.c_str());
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return command_error(ssh_get_error(s));
    if (auto st = WaitSession(cancel, s); !st) {
      if (ctx.Done()) return during_command();
      return command_error(st.error().Message());
    }
  }

  std::string out;
  char buf[16384];
  bool out_eof = false, err_eof = false;
  for (;;) {
    bool progress = false;
    if (!out_eof) {
      int n = ssh_channel_read_nonblocking(channel.get(), buf, sizeof buf, 0);
      if (n == SSH_ERROR) return command_error(ssh_get_error(s));
      if (n == SSH_EOF) out_eof = true;
      if (n > 0) {
        progress = true;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > kMaxOutput) {
          return command_error(fmt::format("output larger than {} bytes", kMaxOutput));
        }
      }
    }
    if (!err_eof) {
      // Standard error is read to keep the channel flowing, then dropped.
      int n = ssh_channel_read_nonblocking(channel.get(), buf, sizeof buf, 1);
      if (n == SSH_ERROR) return command_error(ssh_get_error(s));
      if (n == SSH_EOF) err_eof = true;
      if (n > 0) progress = true;
    }
    if (progress) continue;
    if (out_eof) {
      // Past the end of output only requests are left (exit status,
      // close); this takes in whatever the library has received.
      ssh_channel_get_exit_status(channel.get());
    }
    const bool closed = ssh_channel_is_closed(channel.get());
    if ((out_eof || closed) && (exit.status_seen || !exit.signal.empty() || closed)) break;
    // The library may hold received data that the socket no longer shows,
    // so the wait is short and the loop asks the library again.
    auto w = net::WaitEvents(cancel, ssh_get_fd(s), POLLIN, net::After(std::chrono::milliseconds(50)));
    if (!w && !w.error().Is(net::ErrIOTimeout())) {
      if (ctx.Done()) return during_command();
      return command_error(w.error().Message());
    }
  }
  if (!exit.signal.empty()) return command_error(fmt::format("Process exited with signal {}", exit.signal));
  if (!exit.status_seen) {
    return command_error("wait: remote command exited without exit status or exit signal");
  }
  if (exit.status != 0) return command_error(fmt::format("Process exited with status {}", exit.status));

  auto parsed = cmd.parse(TrimSpace(out));
  if (!parsed) {
    return Unknown(fmt::format("parse output of {}: {} (raw: {})", Quote(cmd.line),
                               parsed.error().Message(), Quote(out)));
  }
  sensor::Result r = std::move(*parsed);
  r.unit = cmd.unit;
  if (r.status.empty()) r.status = "ok";
  if (r.message.empty()) {
    r.message = fmt::format("ssh {} on {}: {} {}", command, target, Fixed(r.value, 3), r.unit);
  }
  return r;
}

}  // namespace

std::unique_ptr<sensor::Plugin> New() { return New(KnownHosts{}); }

std::unique_ptr<sensor::Plugin> New(KnownHosts known_hosts) {
  return std::make_unique<Plugin>(std::move(known_hosts));
}

}  // namespace bc::plugins::ssh
