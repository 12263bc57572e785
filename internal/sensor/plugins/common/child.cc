#include "sensor/plugins/common/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"
#include "net/netio.h"
#include "sensor/plugins/common/params.h"

extern char** environ;

namespace bc::plugins {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to start: names with a slash as they are, others from PATH.
StatusOr<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (IsExecutableFile(full)) return full;
    start = end + 1;
  }
  return Fail(Errorf("exec: {}: executable file not found in $PATH", Quote(name)));
}

// Keeps up to `limit` bytes; the rest is dropped without the writer noticing.
void Keep(std::string& buf, size_t limit, const char* data, size_t n) {
  if (buf.size() < limit) buf.append(data, std::min(n, limit - buf.size()));
}

struct SpawnResources {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);  // the child leads its own group: this ends what it started too
  ::kill(pid, SIGKILL);
}

}  // namespace

ChildOutcome RunChild(const Context& ctx, const ChildSpec& spec) {
  ChildOutcome oc;
  auto start_failed = [&](Error e) {
    oc.kind = ChildOutcome::Kind::kStartFailed;
    oc.err = std::move(e);
    return oc;
  };
  if (spec.argv.empty()) return start_failed(Error::New("exec: no command"));
  auto prog = LookPath(spec.argv[0]);
  if (!prog) return start_failed(prog.error());
  if (!spec.dir.empty()) {
    struct stat st {};
    if (::stat(spec.dir.c_str(), &st) != 0) return start_failed(Errorf("chdir {}: {}", spec.dir, ErrnoText(errno)));
    if (!S_ISDIR(st.st_mode)) return start_failed(Errorf("chdir {}: {}", spec.dir, ErrnoText(ENOTDIR)));
  }

  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) return start_failed(Errorf("pipe: {}", ErrnoText(errno)));
  net::UniqueFd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC) != 0) return start_failed(Errorf("pipe: {}", ErrnoText(errno)));
  net::UniqueFd err_r(err_p[0]), err_w(err_p[1]);

  SpawnResources sr;
  posix_spawn_file_actions_addopen(&sr.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sr.fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&sr.fa, err_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&sr.fa, 3);  // nothing of the agent leaks into the child
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&sr.fa, spec.dir.c_str());
  // Own process group (so a time-out can end everything the child started),
  // default signal dispositions and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&sr.attr, 0);
  posix_spawnattr_setsigdefault(&sr.attr, &all);
  posix_spawnattr_setsigmask(&sr.attr, &none);
  posix_spawnattr_setflags(&sr.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog->c_str(), &sr.fa, &sr.attr, argv.data(), spec.env ? envp.data() : environ);
  if (rc != 0) return start_failed(Errorf("fork/exec {}: {}", *prog, ErrnoText(rc)));
  out_w.reset();
  err_w.reset();
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  // A descriptor that turns readable when the child ends (-1 on kernels
  // without it: the loop then polls).
  net::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  net::CancelFd cancel(ctx);
  char buf[65536];
  auto drain = [&](net::UniqueFd& fd, std::string& keep, size_t limit) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        Keep(keep, limit, buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of stream (or a broken pipe): nothing more to read
      return;
    }
  };

  bool timed_out = false;
  while (out_r.valid() || err_r.valid() || !exited) {
    std::vector<pollfd> fds;
    if (out_r.valid()) fds.push_back(pollfd{out_r.get(), POLLIN, 0});
    if (err_r.valid()) fds.push_back(pollfd{err_r.get(), POLLIN, 0});
    if (!exited && pidfd.valid()) fds.push_back(pollfd{pidfd.get(), POLLIN, 0});
    net::Deadline until;
    if (!exited && !pidfd.valid()) until = net::Clock::now() + std::chrono::milliseconds(20);  // no pidfd: poll
    auto w = net::WaitFds(cancel, fds, until);
    if (w == net::WaitResult::kCanceled) {
      timed_out = true;
      break;
    }
    if (out_r.valid()) drain(out_r, oc.out, spec.stdout_limit);
    if (err_r.valid()) drain(err_r, oc.err_out, spec.stderr_limit);
    if (!exited) {
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid)
        exited = true;
    }
  }

  if (timed_out) {
    KillGroup(pid);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // What the child wrote before its time ran out and the loop read is
    // still in the pipes: it belongs to the result.
    if (out_r.valid()) drain(out_r, oc.out, spec.stdout_limit);
    if (err_r.valid()) drain(err_r, oc.err_out, spec.stderr_limit);
    oc.kind = ChildOutcome::Kind::kTimedOut;
    return oc;
  }
  int st = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (w != pid) {
    oc.kind = ChildOutcome::Kind::kWaitFailed;
    oc.err = Errorf("wait: {}", ErrnoText(errno));
    return oc;
  }
  oc.kind = ChildOutcome::Kind::kExited;
  oc.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return oc;
}

std::string TruncateStderr(std::string_view err_out) {
  std::string s;
  if (err_out.size() > 500) {
    s.assign(err_out.substr(0, 500));
    s += "...";
  } else {
    s.assign(err_out);
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

StatusOr<std::vector<ScriptChannel>> ParseScriptOutput(std::string_view out) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  std::vector<ScriptChannel> channels;
  if (doc.is_null()) return channels;
  if (!doc.is_object()) return Fail(Errorf("cannot decode {} into the output object", doc.type_name()));
  const nlohmann::json* list = FieldFold(doc, "channels");
  if (!list || list->is_null()) return channels;
  if (!list->is_array()) return Fail(Errorf("field channels: expected a list, got {}", list->type_name()));
  for (const auto& item : *list) {
    ScriptChannel ch;
    if (!item.is_null()) {
      if (!item.is_object()) return Fail(Errorf("field channels: expected objects, got {}", item.type_name()));
      auto name = FieldString(item, "name");
      if (!name) return Fail(name.error());
      auto value = FieldNumber(item, "value");
      if (!value) return Fail(value.error());
      auto unit = FieldString(item, "unit");
      if (!unit) return Fail(unit.error());
      auto type = FieldString(item, "type");
      if (!type) return Fail(type.error());
      if (!std::isfinite(*value)) return Fail(Errorf("field value: number out of range"));
      ch = ScriptChannel{std::move(*name), *value, std::move(*unit)};
    }
    channels.push_back(std::move(ch));
  }
  return channels;
}

}  // namespace bc::plugins
