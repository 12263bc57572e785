#include "db/pg.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <utility>

namespace bc::db {

const Error& ErrNoRows() {
  static const Error& e = *new Error(Error::New("no rows in result set"));
  return e;
}

Rows::Rows(pg_result* r) : res_(r) {}
Rows::Rows(Rows&& o) noexcept : res_(std::exchange(o.res_, nullptr)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (res_) PQclear(res_);
    res_ = std::exchange(o.res_, nullptr);
  }
  return *this;
}
Rows::~Rows() {
  if (res_) PQclear(res_);
}

int Rows::size() const { return res_ ? PQntuples(res_) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_) : 0; }
bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }
std::string_view Rows::Value(int row, int col) const {
  return std::string_view(PQgetvalue(res_, row, col),
                          static_cast<size_t>(PQgetlength(res_, row, col)));
}
std::string Rows::ColumnName(int col) const { return PQfname(res_, col); }
unsigned Rows::ColumnType(int col) const { return res_ ? PQftype(res_, col) : 0; }
bool Rows::IsBinary(int col) const { return res_ && PQfformat(res_, col) == 1; }
int64_t Rows::Affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_);
  return (n && *n) ? std::atoll(n) : 0;
}

}  // namespace bc::db
