#include "base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"

namespace bc {

namespace {

// A signal handler may only write to a pipe: the pipe carries the signal's
// number, or 0 for a wake-up.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_signalled{false};

void OnSignal(int sig) {
  if (g_signalled.exchange(true)) return;
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t r = ::write(g_pipe[1], &b, 1);
  (void)r;
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC) != 0) {
    LogLine("cannot set up the stop signals");
    std::_Exit(1);
  }
  g_signalled = false;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

StopSignals::~StopSignals() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

int StopSignals::Wait() {
  unsigned char b = 0;
  for (;;) {
    ssize_t r = ::read(g_pipe[0], &b, 1);
    if (r == 1) return b;
    if (r < 0 && errno == EINTR) continue;
    LogLine("the stop signal pipe failed");
    std::_Exit(1);
  }
}

void StopSignals::Wake() {
  unsigned char b = 0;
  ssize_t r = ::write(g_pipe[1], &b, 1);
  (void)r;
}

std::string StopSignals::Name(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

}  // namespace bc
