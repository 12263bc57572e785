// OfflineBuffer: the agent's last-resort file for metric points that the NATS
// publisher could neither send nor keep in its own buffer.
//
// The file is an LMDB environment (see storefile/store_file.h) with one database,
// "pending". Each Write stores the JSON array of the points handed to it under
// an 8-byte big-endian counter key; the first entry of a new file has key 1
// and a reopened file continues after its highest key. Nothing reads the
// entries back: they stay on disk until someone removes the file. The file
// has no size limit of its own (LMDB's map size, 64 GiB, bounds it).
//
// Thread-safety: Write may be called from many threads at once; each takes
// its key with one atomic step, so keys follow the order in which writers
// took them. Close waits for writes in flight; later writes fail with
// ErrClosed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/metric_point.h"
#include "storefile/store_file.h"

namespace bc::buffer {

class OfflineBuffer {
 public:
  // Opens or creates the file (mode 0600), waiting while another handle
  // owns it until `ctx` ends (`on_held`, when given, runs once as the wait
  // begins). Errors: "buffer open <path>: <cause>", "buffer init bucket:
  // <cause>".
  static StatusOr<std::unique_ptr<OfflineBuffer>> Open(const Context& ctx, const std::string& path,
                                                       std::function<void()> on_held = {});
  ~OfflineBuffer();
  OfflineBuffer(const OfflineBuffer&) = delete;
  OfflineBuffer& operator=(const OfflineBuffer&) = delete;

  // Stores the points as one JSON array under the next key. Errors:
  // "buffer marshal: <cause>" (a value that is not a finite number; nothing
  // is written), or the store's error. A key taken by a failed write is not
  // used again.
  Status Write(const std::vector<models::MetricPoint>& points);

  // Closes the file; a second call does nothing.
  Status Close();

  const std::string& path() const { return path_; }

  static constexpr const char* kBucket = "pending";

 private:
  OfflineBuffer(std::string path, std::unique_ptr<storefile::StoreFile> db, MDB_dbi dbi,
                uint64_t counter)
      : path_(std::move(path)), db_(std::move(db)), pending_(dbi), counter_(counter) {}

  std::string path_;
  std::shared_mutex mu_;  // shared by writes, exclusive for Close
  std::unique_ptr<storefile::StoreFile> db_;
  MDB_dbi pending_;
  std::atomic<uint64_t> counter_;
};

}  // namespace bc::buffer
