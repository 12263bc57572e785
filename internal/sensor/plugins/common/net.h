// Network helpers of the check plugins that talk to their peers over plain
// sockets: a descriptor that wakes a wait when the check's context ends,
// bounded waits on one descriptor, name resolution that can be abandoned, and
// non-blocking TCP connects.
//
// Every wait here ends at the earliest of: the descriptor becoming ready, an
// own deadline (giving ErrTimeout) and the end of the context (giving the
// context's own error), so a check never outlives its context by more than a
// scheduling delay. No helper starts a thread.
//
// Thread-safety: a CancelFd belongs to one check run; the free functions are
// safe to call concurrently.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bc::plugins::net {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// "i/o timeout": an own deadline passed.
const Error& ErrTimeout();

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An event descriptor that turns readable once the context ends (cancelled
// or past its deadline). Keep it alive for the whole run that waits on it.
class CancelFd {
 public:
  explicit CancelFd(const Context& ctx);
  int fd() const { return fd_.get(); }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  UniqueFd fd_;
  CancelHook hook_;
};

// The text of an errno value, starting in lower case ("connection refused").
std::string ErrnoText(int err);

// The earlier of two deadlines (an absent one is no limit).
Deadline Earliest(Deadline a, Deadline b);

// Deadline `d` from now, or none when `d` is not positive.
Deadline After(std::chrono::milliseconds d);

// Waits until `fd` shows one of the poll `events`. Gives the events seen, the
// context's error once it ends, or ErrTimeout once `deadline` passes.
StatusOr<short> WaitFd(const CancelFd& cancel, int fd, short events, Deadline deadline);

// A socket address with its text ("127.0.0.1:6379", "[::1]:6379").
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string Text() const;
  // The address alone, without the port ("::1").
  std::string Host() const;
  int Family() const { return storage.ss_family; }
};

// Resolves `host` to addresses carrying `port`. Numeric literals (IPv6 with
// or without a zone) need no lookup; names are looked up through the system's
// resolver configuration without blocking. Errors read "lookup HOST: ...".
StatusOr<std::vector<Address>> Resolve(const CancelFd& cancel, const std::string& host,
                                       uint16_t port, Deadline deadline);

// Connects over TCP to the first address of `host` that accepts, trying them
// in order within `deadline`. The descriptor is non-blocking. Errors read
// like "dial tcp 127.0.0.1:1: connect: connection refused".
StatusOr<UniqueFd> DialTCP(const CancelFd& cancel, const std::string& host, uint16_t port,
                           Deadline deadline);

// Writes all of `data` to a non-blocking socket within `deadline`.
Status WriteAll(const CancelFd& cancel, int fd, std::string_view data, Deadline deadline);

}  // namespace bc::plugins::net
