// HTML: one self-contained page (inline style sheet, no outside file, font
// or script) with the title, the subtitle lines, the table and the note.
// Every inserted text is escaped as HTML text.
#include <cstdint>

#include "base/utf8.h"
#include "reports/render/report.h"

namespace bc::reports::render {

namespace {

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";

constexpr std::string_view kStyle = R"(</title>
<style>
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; margin: 2rem; color: #1a1a2e; }
h1 { font-size: 1.4rem; margin: 0 0 .5rem 0; }
p.subtitle { color: #555; font-size: .9rem; margin: .15rem 0; }
table { border-collapse: collapse; width: 100%; margin-top: 1rem; }
th, td { border: 1px solid #ddd; padding: .5rem .75rem; text-align: left; font-size: .9rem; }
th { background: #f4f5f7; }
tbody tr:nth-child(even) { background: #fafbfc; }
p.note { color: #888; font-size: .8rem; margin-top: 1rem; }
</style>
</head>
<body>
)";

// Escapes the five characters that matter in text and attribute values; NUL
// and bytes that are not UTF-8 become U+FFFD.
void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0 || cp == 0) {
      out += "\xEF\xBF\xBD";
      i += n == 0 ? 1 : n;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.append(s.substr(i, n));
    }
    i += n;
  }
}

void AppendElement(std::string& out, std::string_view open, std::string_view text,
                   std::string_view close) {
  out += open;
  AppendEscaped(out, text);
  out += close;
}

}  // namespace

StatusOr<std::string> RenderHTML(const ReportData& data) {
  std::string out;
  out += kHead;
  AppendEscaped(out, data.title);
  out += kStyle;
  AppendElement(out, "<h1>", data.title, "</h1>\n");
  for (const auto& line : data.subtitle) {
    AppendElement(out, "<p class=\"subtitle\">", line, "</p>\n");
  }
  out += "<table>\n<thead><tr>";
  for (const auto& col : data.columns) AppendElement(out, "<th>", col, "</th>");
  out += "</tr></thead>\n<tbody>\n";
  auto st = ForEachRow(data, [&](const Cells& row) {
    out += "<tr>";
    for (const auto& cell : row) AppendElement(out, "<td>", cell, "</td>");
    out += "</tr>\n";
    return Ok();
  });
  if (!st) return Fail(st.error());
  out += "</tbody>\n</table>\n";
  if (!data.note.empty()) AppendElement(out, "<p class=\"note\">", data.note, "</p>\n");
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace bc::reports::render
