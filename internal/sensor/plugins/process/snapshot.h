// A snapshot of the process list, walked entry by entry like the process
// snapshot of the Windows API, read from /proc. Each entry carries the
// process id and its image name: the file name of its executable, or its
// command name where the executable cannot be read (kernel threads, other
// users' processes).
#pragma once

#include <dirent.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace bc::plugins::process {

struct ProcessEntry {
  int pid = 0;
  std::string image;
};

class ProcessSnapshot {
 public:
  // Errors read "CreateToolhelp32Snapshot: <cause>".
  static StatusOr<ProcessSnapshot> Take(const std::string& proc_root = "/proc");
  ProcessSnapshot(ProcessSnapshot&& o) noexcept;
  ProcessSnapshot& operator=(ProcessSnapshot&&) = delete;
  ~ProcessSnapshot();  // releases the snapshot

  // The first entry; errors read "Process32First: <cause>".
  StatusOr<ProcessEntry> First();
  // The next entry, nullopt at the end; errors read "Process32Next: <cause>".
  StatusOr<std::optional<ProcessEntry>> Next();

 private:
  ProcessSnapshot(DIR* dir, std::string root) : dir_(dir), root_(std::move(root)) {}
  // Next readable process entry; nullopt at the end; errno set on a failure.
  std::optional<ProcessEntry> Read(int& err);
  DIR* dir_ = nullptr;
  std::string root_;
};

}  // namespace bc::plugins::process
