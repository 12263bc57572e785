// Test and benchmark support: the sessions that other control servers and
// agents keep busy on a database while one server upgrades its schema, and
// the roll-up data they read (StoreRolledUpAndLateRows).
//
//   * two readers of `metrics_hourly`, back to back on connections of their
//     own: one sensor's hours in a window, and every sensor's;
//   * an insert transaction held open for a while, as an agent's batch
//     stuck behind a slow client would;
//   * an inserter that stores a row on time every `insert_every` and times
//     each insert.
//
// Each reader checks every sum it reads against the one it expects, so that
// a read that goes wrong while the schema changes under it counts as a
// failure too. Start() opens every connection before any load begins.
// Stop() ends the load and joins its threads; the figures are read after.
//
// Thread-safety: Start, Stop and Figures from one thread; the load runs on
// threads of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace bc::db::testing {

// Stores `minutes` of samples a minute, up to now, for the 10 sensors
// 00000000-0000-4000-8000-000000000001 to ...010, and rolls them up with the
// hourly job of whichever schema the database has, and analyses every table
// (the copies of late rows', if there is one, while it is empty, as after a
// fold); then `late_rows` rows
// for them over the 2 days below the roll-up's watermark, as an outage's
// replay brings them. Gives the watermark as a timestamptz text.
StatusOr<std::string> StoreRolledUpAndLateRows(const Context& ctx, DB& db, int minutes,
                                               int late_rows);

struct UpgradeLoadOptions {
  std::string url;  // of the database
  // The window read, [from, to) as timestamptz texts, and the sensor of the
  // one-sensor read; the sums of sample_count the reads must give.
  std::string from, to, sensor;
  std::string want_one, want_all;
  // Each read keeps the view's lock at least this long from its start, as
  // reads of many pending copies do (0: as long as the read itself takes).
  // The second reader then begins half of it after the first, so that the
  // view is never free of a read that has more than half of it to go.
  std::chrono::milliseconds read_hold{0};
  // How long the insert transaction stays open from Start().
  std::chrono::milliseconds hold_insert_tx{8000};
  std::chrono::milliseconds insert_every{50};
  // The sensor that the held transaction and the inserter write for.
  std::string insert_sensor;
};

struct UpgradeLoadFigures {
  int reads_one = 0, reads_all = 0, inserts = 0;
  std::chrono::milliseconds longest_read_one{0}, longest_read_all{0}, longest_insert{0};
  // Every failed or wrong read or insert, as "what: error".
  std::vector<std::string> failures;
};

class UpgradeLoad {
 public:
  explicit UpgradeLoad(UpgradeLoadOptions opts);
  ~UpgradeLoad();
  UpgradeLoad(const UpgradeLoad&) = delete;
  UpgradeLoad& operator=(const UpgradeLoad&) = delete;

  // Opens the sessions, then starts them all; the insert transaction is
  // open when it returns.
  Status Start();
  void Stop();
  UpgradeLoadFigures Figures() const;

 private:
  struct Session;
  void Fail(const std::string& what, const std::string& error);

  UpgradeLoadOptions opts_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  mutable std::mutex mu_;
  UpgradeLoadFigures figures_;
};

}  // namespace bc::db::testing
