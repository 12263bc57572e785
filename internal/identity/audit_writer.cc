#include "identity/audit_writer.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "base/uuid.h"

namespace bc::identity {

namespace {

// Valid UTF-8 without NUL, as PostgreSQL's text takes it.
std::string StorableText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0 || cp == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<std::string> StorableID(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return ParseUUID(*id);
}

void MakeStorable(db::AuditRow& r) {
  r.tenant_id = StorableID(r.tenant_id);
  r.user_id = StorableID(r.user_id);
  // The columns count characters; a cut to as many bytes stays within.
  r.method = StorableText(std::string_view(r.method).substr(0, 10));
  r.path = StorableText(r.path);
  r.ip_addr = StorableText(std::string_view(r.ip_addr).substr(0, 45));
}

}  // namespace

AuditWriter::AuditWriter(db::DB& db, AuditWriterOptions opts)
    : db_(db), opts_(opts), thread_([this] { Loop(); }) {}

AuditWriter::~AuditWriter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void AuditWriter::Record(db::AuditRow row) {
  MakeStorable(row);
  {
    std::lock_guard lk(mu_);
    ++recorded_;
    if (queue_.size() >= opts_.max_queue) {
      ++dropped_;
      ++settled_;
    } else {
      queue_.push_back(std::move(row));
    }
  }
  cv_.notify_all();
}

void AuditWriter::Flush() {
  std::unique_lock lk(mu_);
  const uint64_t target = recorded_;
  cv_.wait(lk, [&] { return settled_ >= target; });
}

void AuditWriter::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || !queue_.empty() || dropped_ > 0; });
    if (dropped_ > 0) {
      uint64_t n = dropped_;
      dropped_ = 0;
      lk.unlock();
      Logf("[audit] write error: queue full, {} rows dropped", n);
      lk.lock();
    }
    if (queue_.empty()) {
      if (stop_) return;
      continue;
    }
    std::vector<db::AuditRow> batch;
    const size_t n = std::min(queue_.size(), opts_.max_batch);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lk.unlock();
    // A deadline of its own: the requests behind these rows may be gone.
    auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.write_deadline);
    auto st = db::AuditInsert(db_, ctx, batch);
    cancel();
    if (!st) Logf("[audit] write error: {}", st.error().Message());
    lk.lock();
    settled_ += batch.size();
    cv_.notify_all();
  }
}

}  // namespace bc::identity
