#include "sensor/plugins/process/snapshot.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "net/netio.h"

namespace bc::plugins::process {

namespace {

bool AllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The image name of one process, empty when it cannot be read (the process
// ended meanwhile).
std::string ImageName(const std::string& dir) {
  char buf[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // Not ours to read (an agent that is not root): the command line keeps
  // the full program name, where "comm" cuts it at 15 characters.
  std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  if (!argv0.empty()) {
    auto slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  }
  // Kernel threads have no command line.
  std::ifstream comm(dir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

StatusOr<ProcessSnapshot> ProcessSnapshot::Take(const std::string& proc_root) {
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return Fail(Errorf("CreateToolhelp32Snapshot: open {}: {}", proc_root, ErrnoText(errno)));
  return ProcessSnapshot(d, proc_root);
}

ProcessSnapshot::ProcessSnapshot(ProcessSnapshot&& o) noexcept
    : dir_(std::exchange(o.dir_, nullptr)), root_(std::move(o.root_)) {}

ProcessSnapshot::~ProcessSnapshot() {
  if (dir_) ::closedir(dir_);
}

std::optional<ProcessEntry> ProcessSnapshot::Read(int& err) {
  err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir_);
    if (!e) {
      err = errno;
      return std::nullopt;
    }
    if (!AllDigits(e->d_name)) continue;
    std::string image = ImageName(root_ + "/" + e->d_name);
    if (image.empty()) continue;  // gone since the directory was listed
    return ProcessEntry{std::atoi(e->d_name), std::move(image)};
  }
}

StatusOr<ProcessEntry> ProcessSnapshot::First() {
  int err;
  auto e = Read(err);
  if (err != 0) return Fail(Errorf("Process32First: {}", ErrnoText(err)));
  if (!e) return Fail(Error::New("Process32First: no process entries"));
  return *e;
}

StatusOr<std::optional<ProcessEntry>> ProcessSnapshot::Next() {
  int err;
  auto e = Read(err);
  if (err != 0) return Fail(Errorf("Process32Next: {}", ErrnoText(err)));
  return e;
}

}  // namespace bc::plugins::process
