#include "sensor/buffer/offline_buffer.h"

#include <mutex>

#include "models/point_json.h"

namespace bc::buffer {

StatusOr<std::unique_ptr<OfflineBuffer>> OfflineBuffer::Open(const Context& ctx, const std::string& path,
                                                             std::function<void()> on_held) {
  storefile::StoreFile::Options opts;
  opts.map_size = size_t{64} << 30;
  opts.on_held = std::move(on_held);
  auto db = storefile::StoreFile::Open(ctx, path, opts);
  if (!db) return Fail(Wrapf(db.error(), "buffer open {}: {}", path, db.error().Message()));
  auto dbi = (*db)->OpenDB(kBucket);
  if (!dbi) return Fail(Wrapf(dbi.error(), "buffer init bucket: {}", dbi.error().Message()));

  uint64_t counter = 0;
  auto txn = storefile::Txn::Begin((*db)->env(), false);
  if (!txn) return Fail(Wrapf(txn.error(), "buffer open {}: {}", path, txn.error().Message()));
  auto cur = storefile::Cursor::Open(*txn, *dbi);
  if (!cur) return Fail(Wrapf(cur.error(), "buffer open {}: {}", path, cur.error().Message()));
  MDB_val k{}, v{};
  if (mdb_cursor_get(cur->get(), &k, &v, MDB_LAST) == 0) {
    uint64_t last = 0;
    if (storefile::DecodeKey(k, last)) counter = last;
  }
  return std::unique_ptr<OfflineBuffer>(
      new OfflineBuffer(path, std::move(*db), *dbi, counter));
}

OfflineBuffer::~OfflineBuffer() { (void)Close(); }

Status OfflineBuffer::Write(const std::vector<models::MetricPoint>& points) {
  auto body = models::MarshalPoints(points);
  if (!body) return Fail(Wrapf(body.error(), "buffer marshal: {}", body.error().Message()));

  std::shared_lock lk(mu_);
  if (!db_) return Fail(storefile::ErrClosed());
  std::string key = storefile::EncodeKey(counter_.fetch_add(1) + 1);
  auto txn = storefile::Txn::Begin(db_->env(), true);
  if (!txn) return Fail(txn.error());
  MDB_val k = storefile::Val(key), v = storefile::Val(*body);
  if (int rc = mdb_put(txn->get(), pending_, &k, &v, 0); rc != 0) {
    return Fail(storefile::LmdbError(rc));
  }
  return txn->Commit();
}

Status OfflineBuffer::Close() {
  std::unique_lock lk(mu_);
  db_.reset();
  return Ok();
}

}  // namespace bc::buffer
