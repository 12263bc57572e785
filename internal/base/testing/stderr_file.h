// StderrFile: standard error goes to a temporary file while it lives, for
// tests of what is written to the descriptor itself (batched log lines
// bypass a LogCapture sink).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace bc::testing {

class StderrFile {
 public:
  StderrFile() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    FILE* f = std::tmpfile();
    fd_ = ::dup(::fileno(f));
    std::fclose(f);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int saved_ = -1, fd_ = -1;
};

}  // namespace bc::testing
