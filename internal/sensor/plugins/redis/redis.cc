#include "sensor/plugins/redis/redis.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "net/netio.h"
#include "sensor/plugins/common/numbers.h"
#include "sensor/plugins/common/params.h"

namespace bc::plugins::redis {

namespace {

using Clock = std::chrono::steady_clock;

// No reply line may grow past this; a longer one fails the read.
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kReadChunk = 4096;

// One command as an array of bulk strings: *N CRLF, then $len CRLF arg CRLF.
std::string EncodeCommand(std::initializer_list<std::string_view> args) {
  std::string out = fmt::format("*{}\r\n", args.size());
  for (auto a : args) {
    out += fmt::format("${}\r\n", a.size());
    out.append(a);
    out += "\r\n";
  }
  return out;
}

// The connection of one check: its socket, its peer's address text, the
// shared deadline of the whole exchange and a read buffer.
class Conn {
 public:
  Conn(const net::CancelFd& cancel, net::UniqueFd fd, std::string addr, net::Deadline deadline)
      : cancel_(cancel), fd_(std::move(fd)), addr_(std::move(addr)), deadline_(deadline) {}

  Status Send(std::initializer_list<std::string_view> args) {
    auto st = WriteAll(cancel_, fd_.get(), EncodeCommand(args), deadline_);
    if (!st) return Fail(IoError("write", st.error().Unwrap().value_or(st.error())));
    return Ok();
  }

  // One reply line without its line end (any run of CR and LF at its end).
  StatusOr<std::string> ReadLine() {
    for (;;) {
      auto lf = buf_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxLine) return Fail(Errorf("reply line longer than {} bytes", kMaxLine));
      if (auto err = cancel_.ctx().Err()) return Fail(IoError("read", *err));
      if (deadline_ && Clock::now() >= *deadline_) return Fail(IoError("read", net::ErrIOTimeout()));
      char chunk[kReadChunk];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return Fail(Error::New("EOF"));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto ev = net::WaitEvents(cancel_, fd_.get(), POLLIN, deadline_);
        if (!ev) return Fail(IoError("read", ev.error()));
        continue;
      }
      return Fail(IoError("read", Error::New(ErrnoText(errno))));
    }
  }

 private:
  Error IoError(std::string_view op, const Error& cause) const {
    return Wrapf(cause, "{} tcp {}: {}", op, addr_, cause.Message());
  }

  const net::CancelFd& cancel_;
  net::UniqueFd fd_;
  std::string addr_;
  net::Deadline deadline_;
  std::string buf_;
  size_t scanned_ = 0;
};

sensor::Result Crit(std::string msg) {
  sensor::Result r;
  r.status = "crit";
  r.message = std::move(msg);
  return r;
}

double MillisSince(Clock::time_point start) {
  return Millis(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "redis"; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    const int64_t port = TrimmedSignedInt(params, "port", 6379);
    const std::string password = TrimmedText(params, "password", "");
    const int64_t db = TrimmedSignedInt(params, "db", -1);
    const std::string key = TrimmedText(params, "get_key", "");
    const int64_t timeout_ms = TrimmedSignedInt(params, "timeout_ms", 3000);
    const std::string addr = JoinHostPort(target, port);
    const auto timeout = std::chrono::milliseconds(timeout_ms);

    net::CancelFd cancel(ctx);
    if (ctx.Done()) return Unknown("context cancelled before Redis connect");
    if (port < 0 || port > 65535) {
      return Crit(fmt::format("redis: connect to {} failed: dial tcp: address {}: invalid port",
                              addr, addr));
    }
    auto fd = net::DialTCP(cancel, target, static_cast<uint16_t>(port), net::After(timeout));
    if (!fd) {
      if (ctx.Done()) return Unknown("context cancelled before Redis connect");
      return Crit(fmt::format("redis: connect to {} failed: {}", addr, fd.error().Message()));
    }

    // From here one deadline bounds the whole exchange (and the check's
    // context still cuts it short).
    Conn conn(cancel, std::move(*fd), addr, Clock::now() + timeout);

    if (!password.empty()) {
      if (auto st = conn.Send({"AUTH", password}); !st)
        return Crit(fmt::format("redis: AUTH send: {}", st.error().Message()));
      auto line = conn.ReadLine();
      if (!line) return Crit(fmt::format("redis: AUTH read: {}", line.error().Message()));
      if (!StartsWith(*line, "+OK")) return Crit(fmt::format("redis: AUTH failed: {}", *line));
    }

    if (db >= 0) {
      std::string n = std::to_string(db);
      if (auto st = conn.Send({"SELECT", n}); !st)
        return Crit(fmt::format("redis: SELECT send: {}", st.error().Message()));
      auto line = conn.ReadLine();
      if (!line) return Crit(fmt::format("redis: SELECT {} failed: {}", db, line.error().Message()));
      if (!StartsWith(*line, "+OK")) return Crit(fmt::format("redis: SELECT {} failed: {}", db, *line));
    }

    auto ping_start = Clock::now();
    if (auto st = conn.Send({"PING"}); !st)
      return Crit(fmt::format("redis: PING send: {}", st.error().Message()));
    auto pong = conn.ReadLine();
    const double ping_ms = MillisSince(ping_start);
    if (!pong || !StartsWith(*pong, "+PONG")) {
      auto r = Crit(pong ? fmt::format("redis: unexpected PING reply: {}", *pong)
                         : fmt::format("redis: PING read: {}", pong.error().Message()));
      r.value = ping_ms;
      r.unit = "ms";
      return r;
    }

    sensor::Result r;
    r.value = ping_ms;
    r.unit = "ms";
    r.channels["ping_ms"] = ping_ms;
    if (key.empty()) {
      r.status = "ok";
      r.message = fmt::format("redis: PONG from {} in {}ms", addr, Fixed(ping_ms, 1));
      return r;
    }

    auto get_start = Clock::now();
    if (auto st = conn.Send({"GET", key}); !st) {
      r.status = "warn";
      r.message = fmt::format("redis: GET {} send: {}", Quote(key), st.error().Message());
      return r;
    }
    auto head = conn.ReadLine();
    const double get_ms = MillisSince(get_start);
    r.channels["get_ms"] = get_ms;
    if (!head) {
      r.status = "warn";
      r.message = fmt::format("redis: GET {} read error: {}", Quote(key), head.error().Message());
      return r;
    }

    std::optional<std::string> value;
    if (StartsWith(*head, "$")) {
      auto len = TrimSpace(std::string_view(*head).substr(1));
      long long n = 0;
      if (ParseInt64(len, n) && n >= 0) {
        if (auto text = conn.ReadLine()) value = std::move(*text);
      }
    }

    r.status = "ok";
    r.message = fmt::format("redis: PONG in {}ms, GET {}", Fixed(ping_ms, 1), Quote(key));
    if (value) {
      if (auto num = ParseFloat(*value)) r.channels["get_value"] = *num;
      r.message += fmt::format(" = {} ({}ms)", Quote(*value), Fixed(get_ms, 1));
    } else {
      r.message += fmt::format(" = nil ({}ms)", Fixed(get_ms, 1));
    }
    return r;
  }
};

}  // namespace

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::redis
