// CSV: the table alone, one record per line ending in a line feed, fields
// quoted as RFC 4180 asks (and when they begin with white space or are
// exactly "\."), every field first passed through the formula guard.
#include <cstdint>

#include "base/utf8.h"
#include "reports/render/report.h"

namespace bc::reports::render {

namespace {

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  uint32_t cp = 0;
  size_t n = DecodeRune(f, 0, cp);
  return n > 0 && IsUnicodeSpace(cp);
}

// A spreadsheet program reads a cell that begins with one of these as a
// formula (a tab or carriage return can hide one); a leading apostrophe makes
// it plain text.
bool LooksLikeFormula(std::string_view f) {
  return !f.empty() && (f[0] == '=' || f[0] == '+' || f[0] == '-' || f[0] == '@' ||
                        f[0] == '\t' || f[0] == '\r');
}

void AppendRecord(std::string& out, const Cells& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += CSVField(cells[i]);
  }
  out.push_back('\n');
}

}  // namespace

std::string CSVField(std::string_view cell) {
  std::string f;
  if (LooksLikeFormula(cell)) f.push_back('\'');
  f.append(cell);
  if (!NeedsQuotes(f)) return f;
  std::string q;
  q.reserve(f.size() + 2);
  q.push_back('"');
  for (char c : f) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

StatusOr<std::string> RenderCSV(const ReportData& data) {
  std::string out;
  AppendRecord(out, data.columns);
  auto st = ForEachRow(data, [&](const Cells& row) {
    AppendRecord(out, row);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace bc::reports::render
