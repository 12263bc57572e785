// The publisher's disk buffer: metric points that the NATS publisher has not
// delivered, kept in one LMDB file (see storefile/store_file.h) until a
// replay publishes them.
//
// Entries live in the database "metrics": key = the file's own sequence
// number as 8 bytes big-endian, value = one MetricMessage as JSON. The
// sequence (kept in the database "sequences") starts at 1, grows by one per
// entry and is never reused, also after deletions and across restarts, so
// key order is the order of writing and the replay order.
//
// The cap limits the sum of the byte lengths of the stored values. A write
// that finds the total at or above the cap first deletes the oldest entries
// until the total is below 90 % of the cap, then adds its entry; eviction,
// key and insertion are one transaction, so a failed write changes nothing.
//
// Thread-safety: every operation is one LMDB transaction; LMDB runs one
// write transaction at a time beside any number of readers. Close waits for
// operations in flight; later operations fail with storefile::ErrClosed().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "publisher/metric_message.h"
#include "storefile/store_file.h"

namespace bc::publisher {

class DiskBuffer {
 public:
  struct Entry {
    uint64_t key = 0;
    MetricMessage msg;
  };

  static constexpr const char* kBucket = "metrics";

  // Opens or creates the file (mode 0600) for this handle alone, waiting
  // while another handle owns it until `ctx` ends (`on_held`, when given,
  // runs once as the wait begins); then creates the bucket. A cap of zero or
  // less means no cap. Errors: "buffer open <path>: <cause>", "buffer init
  // bucket: <cause>".
  static StatusOr<std::unique_ptr<DiskBuffer>> Open(const Context& ctx, const std::string& path,
                                                    int64_t max_bytes,
                                                    std::function<void()> on_held = {});
  ~DiskBuffer();
  DiskBuffer(const DiskBuffer&) = delete;
  DiskBuffer& operator=(const DiskBuffer&) = delete;

  // Stores one record. Errors: "buffer marshal: <cause>", "buffer evict:
  // <cause>", "buffer next key: <cause>", or the store's own error.
  Status Write(const MetricMessage& m);

  // Up to n records, oldest first. Values that do not decode are skipped and
  // stay in the file. Error: "buffer read: <cause>".
  StatusOr<std::vector<Entry>> ReadBatch(int n);

  // Deletes the keys in one transaction; keys that are gone already are
  // fine. Error: "buffer delete key <n>: <cause>" (nothing is deleted).
  Status Delete(const std::vector<uint64_t>& keys);

  // Closes the file; a second call does nothing.
  Status Close();

  const std::string& path() const { return path_; }
  int64_t max_bytes() const { return max_bytes_; }

 private:
  DiskBuffer(std::string path, int64_t max_bytes, std::unique_ptr<storefile::StoreFile> db,
             MDB_dbi metrics, MDB_dbi sequences)
      : path_(std::move(path)),
        max_bytes_(max_bytes),
        db_(std::move(db)),
        metrics_(metrics),
        sequences_(sequences) {}

  // Evicts oldest entries while the stored bytes reach the cap; `total` is
  // the stored size before and after.
  Status EvictLocked(const storefile::Txn& txn, int64_t& total);
  // The stored size as of the last committed write transaction; summed from
  // the file the first time and after any failed transaction.
  StatusOr<int64_t> StoredBytesLocked(const storefile::Txn& txn);
  StatusOr<uint64_t> NextKeyLocked(const storefile::Txn& txn);

  std::string path_;
  int64_t max_bytes_;
  std::shared_mutex mu_;  // shared by operations, exclusive for Close
  std::unique_ptr<storefile::StoreFile> db_;
  MDB_dbi metrics_;
  MDB_dbi sequences_;
  // Serialises write transactions (LMDB does too) so the cached size below
  // always matches the committed file. This process alone owns the file.
  std::mutex write_mu_;
  std::optional<int64_t> stored_bytes_;
};

}  // namespace bc::publisher
