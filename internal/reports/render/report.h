// Downloadable report documents: the format-neutral record that every report
// fills and the three renderers that turn it into a PDF, CSV or HTML file.
//
// Callers (the report handlers of the control server, benchmarks, tests)
// build a ReportData whose cells are finished texts and hand it to Render()
// or one renderer; the renderers format, sort and compute nothing, and know
// nothing of HTTP. Each call builds its document in memory of its own, so
// renderers may run on any thread at once.
//
// Rows come either from `rows` or, for tables too long to hold as cell texts,
// from a RowSource that the renderer pulls one row at a time: then only the
// document being built grows with the rows.
//
// Failures: an error of the RowSource ends rendering with that error; a
// failure of the PDF writer gives "pdf output: %w".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bc::reports::render {

using Cells = std::vector<std::string>;

// A pull source of table rows.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Fills `row` with the next row's cells and gives true, or gives false at
  // the end of the table.
  virtual StatusOr<bool> Next(Cells& row) = 0;
};

struct ReportData {
  std::string title;
  std::vector<std::string> subtitle;  // lines under the title, in order
  std::vector<std::string> columns;   // column headings
  std::vector<Cells> rows;            // the table, unless `source` is set
  std::string note;                   // closing line; empty: none
  RowSource* source = nullptr;        // when set, the rows come from here
};

// Calls fn(const Cells&) -> Status for each row of the report, from `rows` or
// from the source; stops at the first error.
template <typename Fn>
Status ForEachRow(const ReportData& data, Fn&& fn) {
  if (data.source == nullptr) {
    for (const Cells& row : data.rows) {
      if (auto st = fn(row); !st) return st;
    }
    return Ok();
  }
  Cells row;
  for (;;) {
    row.clear();
    auto more = data.source->Next(row);
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
    if (auto st = fn(static_cast<const Cells&>(row)); !st) return st;
  }
}

enum class Format { kPDF, kCSV, kHTML };

// The `format` parameter of a download: empty gives PDF; the text is
// lower-cased first, so any letter case is accepted. Anything but "pdf",
// "csv" and "html" fails with "invalid format %q: expected pdf, csv, or html"
// (%q of the lower-cased text).
StatusOr<Format> ParseFormat(std::string_view text);

std::string_view ContentType(Format f);  // "application/pdf", "text/csv; charset=utf-8", ...
std::string_view Extension(Format f);    // "pdf", "csv", "html"

StatusOr<std::string> RenderCSV(const ReportData& data);
StatusOr<std::string> RenderHTML(const ReportData& data);
StatusOr<std::string> RenderPDF(const ReportData& data);
StatusOr<std::string> Render(Format f, const ReportData& data);

// The CSV field as written: the formula guard, then the quoting.
std::string CSVField(std::string_view cell);

// UTF-8 text mapped to the WinAnsi (Windows-1252) bytes of the PDF's core
// fonts. Characters that WinAnsi lacks, and invalid UTF-8, become "?" (one
// per character or stray byte); tab, carriage return and line feed become a
// blank, other control characters "?".
std::string ToWinAnsi(std::string_view utf8);

}  // namespace bc::reports::render
