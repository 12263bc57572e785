// Socket plumbing of the check plugins: an owned descriptor, a wake-up
// descriptor tied to a check's context, waits bounded by that context and an
// own deadline, and TCP dialing.
//
// A check never parks a thread on a blocking call: sockets are non-blocking
// and every wait is a poll over the socket and the context's wake-up
// descriptor, so a run returns as soon as its context ends (cancel or
// deadline) and nothing outlives it.
//
// Thread-safety: values are owned by one run; CancelFd is written by the
// context's cancelling thread through its hook only.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace bc::net {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// The earlier of two deadlines (an absent one is no limit).
Deadline Earliest(Deadline a, Deadline b);

// Deadline `d` from now, or none when `d` is not positive.
Deadline After(std::chrono::milliseconds d);

// An owned file descriptor, closed by the destructor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An eventfd that turns readable once the context ends. On a fiber of the
// agent's network loop no descriptor is needed (fd() is -1): the waits of
// this file wake the fiber through the loop when the context ends.
class CancelFd {
 public:
  explicit CancelFd(const Context& ctx);
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  int fd() const { return fd_.get(); }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  UniqueFd fd_;
  CancelHook hook_;  // declared last: unregistered before the descriptor closes
};

enum class WaitResult { kReady, kTimedOut, kCanceled };

// Waits until one of `fds` reports an event, the context ends or `until`
// passes (nullopt: no own limit). A cancelled context wins over a ready
// descriptor; a limit that passed (`until` or the context's deadline) does
// not: a descriptor that holds an event when the wait looks is ready, so the
// time the agent took to look is never charged to the peer. The revents of
// `fds` are filled on kReady.
WaitResult WaitFds(const CancelFd& cancel, std::span<pollfd> fds, Deadline until);
WaitResult WaitFd(const CancelFd& cancel, int fd, short events, Deadline until);

// WaitFd as a value: the events seen on `fd`, the context's error once it
// ends, or ErrIOTimeout once `until` passes.
StatusOr<short> WaitEvents(const CancelFd& cancel, int fd, short events, Deadline until);

// Keeps SIGPIPE from ending the program while a library without a
// no-signal option (OpenSSL's socket writes) writes on this thread: the
// signal is blocked for the scope and a SIGPIPE raised inside it is consumed.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  bool was_pending_ = false;
  bool was_blocked_ = false;
};

// The error of an own deadline that passed: "i/o timeout".
const Error& ErrIOTimeout();

using bc::ErrnoText;  // base/strings.h

// A socket address with its text ("127.0.0.1:6379", "[::1]:6379",
// "[fe80::1%eth0]:22").
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string Text() const;
  // The address alone, without the port ("::1").
  std::string Host() const;
  int Family() const { return storage.ss_family; }
};

// Splits "host:port" or "[v6]:port". Errors read "address x: missing port in
// address" and the like.
StatusOr<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Opens a non-blocking TCP connection to `address`. A host name is resolved
// through the system resolver under the same limits; the addresses are tried
// in order. Ends with ErrIOTimeout when `until` passes, and with the
// context's error when it ends first. Other errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused". Nagle's algorithm
// is switched off (TCP_NODELAY) unless `no_delay` is false: a connection
// that writes at most once gains nothing from that.
StatusOr<UniqueFd> DialTCP(const CancelFd& cancel, std::string_view address, Deadline until,
                           bool no_delay = true);

// DialTCP for a host and a port given apart. The host is resolved with
// Resolve (resolve.h): a name without addresses reads "dial tcp: lookup
// <host>: no such host", a lookup that runs past `until` "dial tcp <host>:
// i/o timeout".
StatusOr<UniqueFd> DialTCP(const CancelFd& cancel, const std::string& host, uint16_t port,
                           Deadline until);

// Writes all of `data` before `until`. Errors read "write: <cause>" and wrap
// the cause (ErrIOTimeout, the context's error or the platform's text), so a
// caller that names the connection itself can take it with Unwrap().
Status WriteAll(const CancelFd& cancel, int fd, std::string_view data, Deadline until);

// One read of at most `max` bytes before `until`. An empty result means the
// peer closed the stream.
StatusOr<std::string> ReadSome(const CancelFd& cancel, int fd, size_t max, Deadline until);

}  // namespace bc::net
