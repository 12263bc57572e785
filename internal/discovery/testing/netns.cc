#include "discovery/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"

namespace bc::discovery::testing {

namespace {

std::string Errno(const std::string& what) {
  return fmt::format("{}: {}", what, ErrnoText(errno));
}

// Joins the namespace and gives the calling thread its own view of /etc.
std::string Enter(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("namespace " + ns);
  int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) return Errno("setns " + ns);
  if (::unshare(CLONE_NEWNS) != 0) return Errno("unshare mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return Errno("mount /");
  for (const char* file : {"hosts", "resolv.conf"}) {
    const std::string from = fmt::format("/etc/netns/{}/{}", ns, file);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) continue;
    if (::mount(from.c_str(), fmt::format("/etc/{}", file).c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
      return Errno("bind " + from);
    }
  }
  return "";
}

}  // namespace

std::string SkipReason() {
  const std::string prefix = Getenv(kNetnsEnv);
  if (prefix.empty()) {
    return fmt::format("{} is not set (scripts/test sets up the namespaces as root)", kNetnsEnv);
  }
  if (::geteuid() != 0) return "the namespace tests need root";
  if (::access(("/run/netns/" + prefix + "-scan").c_str(), F_OK) != 0) {
    return Errno("namespace " + prefix + "-scan");
  }
  return "";
}

Status RunInNamespace(const std::string& name, const std::function<void()>& fn) {
  const std::string ns = Getenv(kNetnsEnv) + "-" + name;
  std::string err;
  std::thread([&] {
    err = Enter(ns);
    if (err.empty()) fn();
  }).join();
  if (!err.empty()) return Fail(Error::New(err));
  return Ok();
}

}  // namespace bc::discovery::testing
