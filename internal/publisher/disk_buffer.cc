#include "publisher/disk_buffer.h"

#include <algorithm>
#include <mutex>

namespace bc::publisher {

using storefile::Cursor;
using storefile::DecodeKey;
using storefile::EncodeKey;
using storefile::LmdbError;
using storefile::StoreFile;
using storefile::Txn;
using storefile::Val;
using storefile::View;

namespace {

constexpr const char* kSequences = "sequences";

// Room for the capped values plus LMDB's page overhead and the pages that a
// transaction frees but cannot reuse before it commits.
size_t MapSize(int64_t max_bytes) {
  constexpr size_t kMin = size_t{1} << 30;
  if (max_bytes <= 0) return size_t{64} << 30;
  return std::max(kMin, static_cast<size_t>(max_bytes) * 4);
}

}  // namespace

StatusOr<std::unique_ptr<DiskBuffer>> DiskBuffer::Open(const Context& ctx, const std::string& path,
                                                       int64_t max_bytes, std::function<void()> on_held) {
  StoreFile::Options opts;
  opts.map_size = MapSize(max_bytes);
  opts.on_held = std::move(on_held);
  auto db = StoreFile::Open(ctx, path, opts);
  if (!db) return Fail(Wrapf(db.error(), "buffer open {}: {}", path, db.error().Message()));
  auto metrics = (*db)->OpenDB(kBucket);
  if (!metrics) {
    return Fail(Wrapf(metrics.error(), "buffer init bucket: {}", metrics.error().Message()));
  }
  auto sequences = (*db)->OpenDB(kSequences);
  if (!sequences) {
    return Fail(Wrapf(sequences.error(), "buffer init bucket: {}", sequences.error().Message()));
  }
  return std::unique_ptr<DiskBuffer>(
      new DiskBuffer(path, max_bytes, std::move(*db), *metrics, *sequences));
}

DiskBuffer::~DiskBuffer() { (void)Close(); }

Status DiskBuffer::Close() {
  std::unique_lock lk(mu_);
  db_.reset();
  return Ok();
}

StatusOr<int64_t> DiskBuffer::StoredBytesLocked(const Txn& txn) {
  if (stored_bytes_) return *stored_bytes_;
  auto cur = Cursor::Open(txn, metrics_);
  if (!cur) return Fail(cur.error());
  int64_t total = 0;
  MDB_val k{}, v{};
  for (int rc = mdb_cursor_get(cur->get(), &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur->get(), &k, &v, MDB_NEXT)) {
    total += static_cast<int64_t>(v.mv_size);
  }
  return total;
}

Status DiskBuffer::EvictLocked(const Txn& txn, int64_t& total) {
  if (total < max_bytes_) return Ok();
  auto cur = Cursor::Open(txn, metrics_);
  if (!cur) return Fail(cur.error());
  MDB_val k{}, v{};
  const auto target = static_cast<int64_t>(static_cast<double>(max_bytes_) * 0.9);
  while (total >= target) {
    int rc = mdb_cursor_get(cur->get(), &k, &v, MDB_FIRST);
    if (rc == MDB_NOTFOUND) break;
    if (rc != 0) return Fail(LmdbError(rc));
    total -= static_cast<int64_t>(v.mv_size);
    if ((rc = mdb_cursor_del(cur->get(), 0)) != 0) return Fail(LmdbError(rc));
  }
  return Ok();
}

StatusOr<uint64_t> DiskBuffer::NextKeyLocked(const Txn& txn) {
  std::string name = kBucket;
  MDB_val sk = Val(name), sv{};
  uint64_t seq = 0;
  int rc = mdb_get(txn.get(), sequences_, &sk, &sv);
  if (rc == 0) {
    DecodeKey(sv, seq);
  } else if (rc != MDB_NOTFOUND) {
    return Fail(LmdbError(rc));
  }
  // Never below the highest key present, whatever the stored sequence says.
  auto cur = Cursor::Open(txn, metrics_);
  if (!cur) return Fail(cur.error());
  MDB_val k{}, v{};
  if (mdb_cursor_get(cur->get(), &k, &v, MDB_LAST) == 0) {
    uint64_t last = 0;
    if (DecodeKey(k, last)) seq = std::max(seq, last);
  }
  ++seq;
  std::string enc = EncodeKey(seq);
  MDB_val nv = Val(enc);
  if ((rc = mdb_put(txn.get(), sequences_, &sk, &nv, 0)) != 0) return Fail(LmdbError(rc));
  return seq;
}

Status DiskBuffer::Write(const MetricMessage& m) {
  auto body = EncodeMessage(m);
  if (!body) return Fail(Wrapf(body.error(), "buffer marshal: {}", body.error().Message()));

  std::shared_lock lk(mu_);
  if (!db_) return Fail(storefile::ErrClosed());
  std::lock_guard wl(write_mu_);
  auto txn = Txn::Begin(db_->env(), true);
  if (!txn) return Fail(txn.error());
  int64_t total = 0;
  if (max_bytes_ > 0) {
    auto stored = StoredBytesLocked(*txn);
    if (!stored) return Fail(Wrapf(stored.error(), "buffer evict: {}", stored.error().Message()));
    total = *stored;
    if (auto st = EvictLocked(*txn, total); !st) {
      stored_bytes_.reset();
      return Fail(Wrapf(st.error(), "buffer evict: {}", st.error().Message()));
    }
  }
  auto seq = NextKeyLocked(*txn);
  if (!seq) {
    stored_bytes_.reset();
    return Fail(Wrapf(seq.error(), "buffer next key: {}", seq.error().Message()));
  }
  std::string key = EncodeKey(*seq);
  MDB_val k = Val(key), v = Val(*body);
  if (int rc = mdb_put(txn->get(), metrics_, &k, &v, MDB_APPEND); rc != 0) {
    stored_bytes_.reset();
    return Fail(LmdbError(rc));
  }
  auto st = txn->Commit();
  if (st && max_bytes_ > 0) {
    stored_bytes_ = total + static_cast<int64_t>(body->size());
  } else {
    stored_bytes_.reset();
  }
  return st;
}

StatusOr<std::vector<DiskBuffer::Entry>> DiskBuffer::ReadBatch(int n) {
  std::shared_lock lk(mu_);
  if (!db_) return Fail(storefile::ErrClosed());
  auto wrap = [](const Error& e) { return Wrapf(e, "buffer read: {}", e.Message()); };
  std::vector<Entry> out;
  auto txn = Txn::Begin(db_->env(), false);
  if (!txn) return Fail(wrap(txn.error()));
  auto cur = Cursor::Open(*txn, metrics_);
  if (!cur) return Fail(wrap(cur.error()));
  MDB_val k{}, v{};
  int rc = mdb_cursor_get(cur->get(), &k, &v, MDB_FIRST);
  for (; rc == 0 && static_cast<int>(out.size()) < n;
       rc = mdb_cursor_get(cur->get(), &k, &v, MDB_NEXT)) {
    auto msg = DecodeMessage(View(v));
    if (!msg) continue;
    Entry e;
    DecodeKey(k, e.key);
    e.msg = std::move(*msg);
    out.push_back(std::move(e));
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return Fail(wrap(LmdbError(rc)));
  return out;
}

Status DiskBuffer::Delete(const std::vector<uint64_t>& keys) {
  if (keys.empty()) return Ok();
  std::shared_lock lk(mu_);
  if (!db_) return Fail(storefile::ErrClosed());
  std::lock_guard wl(write_mu_);
  auto txn = Txn::Begin(db_->env(), true);
  if (!txn) return Fail(txn.error());
  int64_t removed = 0;
  for (uint64_t key : keys) {
    std::string enc = EncodeKey(key);
    MDB_val k = Val(enc), v{};
    int rc = mdb_get(txn->get(), metrics_, &k, &v);
    if (rc == 0) {
      removed += static_cast<int64_t>(v.mv_size);
      rc = mdb_del(txn->get(), metrics_, &k, nullptr);
    }
    if (rc != 0 && rc != MDB_NOTFOUND) {
      stored_bytes_.reset();
      auto e = LmdbError(rc);
      return Fail(Wrapf(e, "buffer delete key {}: {}", key, e.Message()));
    }
  }
  auto st = txn->Commit();
  if (st && stored_bytes_) {
    *stored_bytes_ -= removed;
  } else {
    stored_bytes_.reset();
  }
  return st;
}

}  // namespace bc::publisher
