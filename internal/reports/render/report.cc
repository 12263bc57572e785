#include "reports/render/report.h"

#include "base/quote.h"
#include "base/strings.h"

namespace bc::reports::render {

namespace {

struct FormatInfo {
  Format format;
  std::string_view name;  // also the file name extension
  std::string_view content_type;
};
constexpr FormatInfo kFormats[] = {
    {Format::kPDF, "pdf", "application/pdf"},
    {Format::kCSV, "csv", "text/csv; charset=utf-8"},
    {Format::kHTML, "html", "text/html; charset=utf-8"},
};

const FormatInfo& Info(Format f) {
  for (const auto& i : kFormats) {
    if (i.format == f) return i;
  }
  return kFormats[0];
}

}  // namespace

StatusOr<Format> ParseFormat(std::string_view text) {
  std::string f = ToLower(text);
  if (f.empty()) return Format::kPDF;
  for (const auto& i : kFormats) {
    if (i.name == f) return i.format;
  }
  return Fail(Errorf("invalid format {}: expected pdf, csv, or html", Quote(f)));
}

std::string_view ContentType(Format f) { return Info(f).content_type; }

std::string_view Extension(Format f) { return Info(f).name; }

StatusOr<std::string> Render(Format f, const ReportData& data) {
  switch (f) {
    case Format::kCSV:
      return RenderCSV(data);
    case Format::kHTML:
      return RenderHTML(data);
    case Format::kPDF:
      break;
  }
  return RenderPDF(data);
}

}  // namespace bc::reports::render
