// Pipe: a non-blocking pipe for tests of waits on descriptors; its read end
// turns readable once poked. Both ends close with it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace bc::sensor::testing {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void Poke() { EXPECT_EQ(::write(w, "x", 1), 1); }
};

}  // namespace bc::sensor::testing
