#include "storefile/store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/strings.h"

namespace bc::storefile {

const Error& ErrClosed() {
  static const Error& e = *new Error(Error::New("buffer closed"));
  return e;
}

Error LmdbError(int rc) {
  // Positive codes are the platform's errno values.
  return Error::New(rc > 0 ? ErrnoText(rc) : std::string(mdb_strerror(rc)));
}

std::string EncodeKey(uint64_t n) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i) {
    k[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  return k;
}

bool DecodeKey(const MDB_val& v, uint64_t& out) {
  if (v.mv_size != 8) return false;
  const auto* p = static_cast<const unsigned char*>(v.mv_data);
  out = 0;
  for (int i = 0; i < 8; ++i) out = (out << 8) | p[i];
  return true;
}

StatusOr<Txn> Txn::Begin(MDB_env* env, bool write) {
  MDB_txn* t = nullptr;
  int rc = mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &t);
  if (rc != 0) return Fail(LmdbError(rc));
  return Txn(t);
}

Txn::~Txn() {
  if (txn_ != nullptr) mdb_txn_abort(txn_);
}

Status Txn::Commit() {
  MDB_txn* t = txn_;
  txn_ = nullptr;
  int rc = mdb_txn_commit(t);  // frees the transaction even on failure
  if (rc != 0) return Fail(LmdbError(rc));
  return Ok();
}

StatusOr<Cursor> Cursor::Open(const Txn& txn, MDB_dbi dbi) {
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(txn.get(), dbi, &c);
  if (rc != 0) return Fail(LmdbError(rc));
  return Cursor(c);
}

Cursor::~Cursor() {
  if (cur_ != nullptr) mdb_cursor_close(cur_);
}

namespace {

Error Errno(std::string_view op, int err) {
  return Errorf("{}: {}", op, ErrnoText(err));
}

// Takes the exclusive lock on `fd`, polling so that the wait ends with the
// context; `on_held` runs before the first wait.
Status LockExclusive(const Context& ctx, int fd, const std::function<void()>& on_held) {
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return Fail(Errno("flock", err));
    if (!told && on_held) on_held();
    told = true;
    if (!ctx.SleepFor(std::chrono::milliseconds(50))) return Fail(*ctx.Err());
  }
}

}  // namespace

StatusOr<std::unique_ptr<StoreFile>> StoreFile::Open(const Context& ctx, const std::string& path,
                                                     const Options& opts) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::string lock_path = path + ".flock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errno("open " + lock_path, errno));
  if (auto st = LockExclusive(ctx, fd, opts.on_held); !st) {
    ::close(fd);
    return Fail(st.error());
  }
  MDB_env* env = nullptr;
  auto fail = [&](int rc) -> std::unexpected<Error> {
    if (env != nullptr) mdb_env_close(env);
    ::close(fd);  // releases the lock
    return Fail(LmdbError(rc));
  };
  int rc = mdb_env_create(&env);
  if (rc != 0) return fail(rc);
  if ((rc = mdb_env_set_maxdbs(env, opts.max_dbs)) != 0) return fail(rc);
  if ((rc = mdb_env_set_mapsize(env, opts.map_size)) != 0) return fail(rc);
  if ((rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600)) != 0) return fail(rc);
  // Reader slots left behind by a crashed earlier owner.
  int dead = 0;
  mdb_reader_check(env, &dead);
  return std::unique_ptr<StoreFile>(new StoreFile(path, fd, env));
}

StoreFile::~StoreFile() {
  mdb_env_close(env_);
  ::close(lock_fd_);
}

StatusOr<MDB_dbi> StoreFile::OpenDB(const char* name) {
  auto txn = Txn::Begin(env_, true);
  if (!txn) return Fail(txn.error());
  MDB_dbi dbi = 0;
  int rc = mdb_dbi_open(txn->get(), name, MDB_CREATE, &dbi);
  if (rc != 0) return Fail(LmdbError(rc));
  if (auto st = txn->Commit(); !st) return Fail(st.error());
  return dbi;
}

void RemoveStoreFiles(const std::string& path) {
  for (const std::string& p : {path, path + "-lock", path + ".flock"}) ::unlink(p.c_str());
}

}  // namespace bc::storefile
