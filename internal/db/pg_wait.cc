#include "db/pg_wait.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"

namespace bc::db {

bool WaitSocket(const Context& ctx, int sock, short events, int wake_fd) {
  for (;;) {
    if (ctx.Done()) return false;
    pollfd fds[2] = {{sock, events, 0}, {wake_fd, POLLIN, 0}};
    int timeout = -1;
    if (auto left = ctx.Remaining()) {
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()) + 1;
    }
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // let libpq report the socket error
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

Waker::Waker(const Context& ctx) : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  int fd = fd_;
  hook_ = ctx.OnCancel([fd] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

Waker::~Waker() {
  hook_.Reset();
  ::close(fd_);
}

Error ConnError(pg_conn* c) {
  std::string msg = c ? std::string(TrimSpace(PQerrorMessage(c))) : "out of memory";
  if (msg.empty()) msg = "connection failure";
  return Error::New(msg);
}

Error ResultError(pg_result* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!primary) return Error::New(std::string(TrimSpace(PQresultErrorMessage(r))));
  std::string msg = fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", primary,
                                code ? code : "");
  return Error::New(std::move(msg)).WithCode(code ? code : "");
}

}  // namespace bc::db
