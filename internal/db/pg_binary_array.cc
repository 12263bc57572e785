#include "db/pg.h"

#include <bit>
#include <cmath>

#include "base/uuid.h"

namespace bc::db {

namespace {

// Writes `v` big-endian into the 4 bytes at `p`.
void StoreBig32(char* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<char>(v >> (24 - 8 * k));
}

void PutBig32(std::string& out, uint32_t v) {
  char b[4];
  StoreBig32(b, v);
  out.append(b, 4);
}

void PutBig64(std::string& out, uint64_t v) {
  PutBig32(out, static_cast<uint32_t>(v >> 32));
  PutBig32(out, static_cast<uint32_t>(v));
}

// Seconds from 1970 of 0001-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
constexpr int64_t kYearOneUnix = Time::kZeroUnix;
constexpr int64_t kYear10000Unix = 253'402'300'800;

}  // namespace

BinaryArray::BinaryArray(uint32_t element_type) {
  // Dimensions, the has-null flag, the element type, then the one
  // dimension's length and lower bound; Take fills in the counts.
  PutBig32(out_, 1);
  PutBig32(out_, 0);
  PutBig32(out_, element_type);
  PutBig32(out_, 0);
  PutBig32(out_, 1);
}

void BinaryArray::Length(int32_t n) {
  PutBig32(out_, static_cast<uint32_t>(n));
  ++count_;
}

void BinaryArray::Null() {
  Length(-1);
  has_null_ = true;
}

void BinaryArray::Text(std::string_view s) {
  Length(static_cast<int32_t>(s.size()));
  out_.append(s);
}

bool BinaryArray::UUID(std::string_view s) {
  unsigned char b[16];
  if (!ParseUUIDBytes(s, b)) return false;
  Length(16);
  out_.append(reinterpret_cast<const char*>(b), 16);
  return true;
}

void BinaryArray::Float8(double v) {
  Length(8);
  PutBig64(out_, std::bit_cast<uint64_t>(v));
}

bool BinaryArray::TimeFits(const Time& t) {
  const int64_t local = t.unix_sec + t.offset_sec;
  return t.unix_sec >= kYearOneUnix && t.unix_sec < kYear10000Unix && local >= kYearOneUnix &&
         local < kYear10000Unix;
}

int64_t BinaryArray::TimestamptzMicros(const Time& t) {
  constexpr int64_t kEpoch2000 = 946'684'800;
  // The server reads the fraction of its text with strtod and rounds it to
  // microseconds with rint; nsec / 1e9 is the same double strtod gives for
  // the fraction's digits (both the nearest to the same decimal).
  const double frac = static_cast<double>(t.nsec) / 1e9;
  const auto micros = static_cast<int64_t>(std::rint(frac * 1e6));
  return (t.unix_sec - kEpoch2000) * 1'000'000 + micros;
}

void BinaryArray::Timestamptz(const Time& t) {
  Length(8);
  PutBig64(out_, static_cast<uint64_t>(TimestamptzMicros(t)));
}

std::string BinaryArray::Take() {
  if (count_ == 0) {
    // No elements: no dimensions.
    std::string empty;
    PutBig32(empty, 0);
    PutBig32(empty, 0);
    empty.append(out_, 8, 4);
    out_.clear();
    return empty;
  }
  StoreBig32(out_.data() + 4, has_null_ ? 1 : 0);
  StoreBig32(out_.data() + 12, static_cast<uint32_t>(count_));
  count_ = 0;
  has_null_ = false;
  return std::move(out_);
}

}  // namespace bc::db
