// One LMDB environment kept in a single file and owned by one handle at a
// time.
//
// The agent's buffer files are LMDB environments opened with MDB_NOSUBDIR:
// the data file at the given path plus LMDB's own "-lock" file beside it.
// LMDB lets several processes share an environment; the buffers want one
// owner, so Open first takes an exclusive flock on a third file, the path
// plus ".flock", and holds it until the handle is destroyed. The kernel drops
// that lock on every kind of exit, SIGKILL included. While another handle
// (in this or another process) holds the file, Open keeps waiting, retrying
// every 50 ms, until the context ends; Options::on_held lets the caller say
// so once. The data file is never opened a second time by this process: that
// would break LMDB's own locks.
//
// Files are created with mode 0600.
//
// Thread-safety: the environment is opened with MDB_NOTLS, so transactions
// may be begun from any thread; LMDB serialises write transactions. The
// handle itself is not guarded: its owner must not destroy it while other
// threads use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <lmdb.h>

#include "base/context.h"
#include "base/error.h"

namespace bc::storefile {

// "buffer closed": an operation on a buffer after its Close.
const Error& ErrClosed();

// The error of an LMDB return code: its mdb_strerror text, or the errno
// text (ErrnoText) for a platform error.
Error LmdbError(int rc);

// 8-byte big-endian keys: their byte order is their numeric order.
std::string EncodeKey(uint64_t n);
// The number of an 8-byte key; false for any other length.
bool DecodeKey(const MDB_val& v, uint64_t& out);

inline MDB_val Val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
inline std::string_view View(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

// A transaction that aborts unless committed.
class Txn {
 public:
  static StatusOr<Txn> Begin(MDB_env* env, bool write);
  Txn(Txn&& o) noexcept : txn_(o.txn_) { o.txn_ = nullptr; }
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  ~Txn();

  MDB_txn* get() const { return txn_; }
  Status Commit();

 private:
  explicit Txn(MDB_txn* t) : txn_(t) {}
  MDB_txn* txn_;
};

// A cursor closed on destruction (before its transaction ends).
class Cursor {
 public:
  static StatusOr<Cursor> Open(const Txn& txn, MDB_dbi dbi);
  Cursor(Cursor&& o) noexcept : cur_(o.cur_) { o.cur_ = nullptr; }
  Cursor& operator=(Cursor&&) = delete;
  Cursor(const Cursor&) = delete;
  ~Cursor();
  MDB_cursor* get() const { return cur_; }

 private:
  explicit Cursor(MDB_cursor* c) : cur_(c) {}
  MDB_cursor* cur_;
};

// Removes the three files of a store at `path` (the data file, "-lock" and
// ".flock"), for the tear-down of a test or a benchmark; files that are
// missing are skipped. Never while a handle on the store is open.
void RemoveStoreFiles(const std::string& path);

class StoreFile {
 public:
  struct Options {
    // Upper bound of the file's size (LMDB's map size); the file grows
    // page by page up to it.
    size_t map_size = size_t{1} << 30;
    unsigned max_dbs = 4;
    // Runs once, on the opening thread, when another handle holds the file
    // and Open starts to wait for it.
    std::function<void()> on_held;
  };

  // Opens or creates the environment at `path`, waiting while another
  // handle owns it. Fails with the context's error when the context ends
  // first, or with the system's or LMDB's error text.
  static StatusOr<std::unique_ptr<StoreFile>> Open(const Context& ctx, const std::string& path,
                                                   const Options& opts);

  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  MDB_env* env() const { return env_; }
  const std::string& path() const { return path_; }

  // Opens the named database, creating it when missing, in a write
  // transaction of its own. The handle stays valid until the file closes.
  StatusOr<MDB_dbi> OpenDB(const char* name);

 private:
  StoreFile(std::string path, int lock_fd, MDB_env* env)
      : path_(std::move(path)), lock_fd_(lock_fd), env_(env) {}
  std::string path_;
  int lock_fd_;
  MDB_env* env_;
};

}  // namespace bc::storefile
