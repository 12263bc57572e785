// The audit writer: stores one row per audited API request without making
// the request wait for the database.
//
// Record queues a row and returns at once; one thread of the writer stores
// queued rows in batches (one statement each), every batch under a context
// of its own with a short deadline, so a row is stored even when the
// request that made it was cancelled or its client hung up. A failed batch
// is logged as "[audit] write error: <error>" and its rows are dropped.
// When the queue is full (the database cannot keep up), new rows are
// dropped and counted, and the count is logged in the same way.
//
// Rows are made storable on the way in: a tenant or user id that is not a
// UUID is stored as NULL rather than failing the batch, the method is cut
// to 10 characters and the address to 45, and invalid UTF-8 or NUL in the
// path is replaced.
//
// Thread-safety: Record and Flush from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "db/audit.h"
#include "db/db.h"

namespace bc::identity {

struct AuditWriterOptions {
  size_t max_batch = 500;
  size_t max_queue = 20000;
  std::chrono::milliseconds write_deadline{5000};
};

class AuditWriter {
 public:
  explicit AuditWriter(db::DB& db, AuditWriterOptions opts = {});
  // Stores what is still queued (each batch under its deadline), then
  // stops.
  ~AuditWriter();
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;

  void Record(db::AuditRow row);

  // Returns once every row recorded before the call is stored, failed or
  // dropped.
  void Flush();

 private:
  void Loop();

  db::DB& db_;
  const AuditWriterOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<db::AuditRow> queue_;
  uint64_t recorded_ = 0;  // rows accepted or dropped so far
  uint64_t settled_ = 0;   // of those, rows stored, failed or dropped
  uint64_t dropped_ = 0;   // dropped since the last log line
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace bc::identity
