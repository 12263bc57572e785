#include "reports/render/report.h"

#include "base/quote.h"
#include "base/strings.h"

namespace bc::reports::render {

StatusOr<Format> ParseFormat(std::string_view text) {
  std::string f = ToLower(text);
  if (f.empty() || f == "pdf") return Format::kPDF;
  if (f == "csv") return Format::kCSV;
  if (f == "html") return Format::kHTML;
  return Fail(Errorf("invalid format {}: expected pdf, csv, or html", Quote(f)));
}

std::string_view ContentType(Format f) {
  switch (f) {
    case Format::kCSV:
      return "text/csv; charset=utf-8";
    case Format::kHTML:
      return "text/html; charset=utf-8";
    case Format::kPDF:
      break;
  }
  return "application/pdf";
}

std::string_view Extension(Format f) {
  switch (f) {
    case Format::kCSV:
      return "csv";
    case Format::kHTML:
      return "html";
    case Format::kPDF:
      break;
  }
  return "pdf";
}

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
