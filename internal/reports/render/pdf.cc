// PDF: A4 portrait pages measured in millimetres, margins of 10 mm on the
// left, top and right, a page break 20 mm above the bottom edge, the core
// Helvetica fonts in WinAnsi encoding. The title, the subtitle lines, a grey
// heading row, one bordered row per table row (as many cells as there are
// columns, each 190/n mm wide) and the note, in that order.
#include <hpdf.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "reports/render/report.h"

namespace bc::reports::render {

namespace {

constexpr double kPtPerMm = 72.0 / 25.4;
constexpr double kPageHeightMm = 297.0;
constexpr double kMarginMm = 10.0;
constexpr double kBreakAtMm = kPageHeightMm - 20.0;
constexpr double kWidthMm = 190.0;
constexpr double kCellPadMm = 1.0;
constexpr double kLineWidthMm = 0.2;

struct HaruError {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
};

void OnHaruError(HPDF_STATUS code, HPDF_STATUS detail, void* user) {
  auto* e = static_cast<HaruError*>(user);
  if (e->code == HPDF_OK) {
    e->code = code;
    e->detail = detail;
  }
}

struct DocFree {
  void operator()(HPDF_Doc d) const { HPDF_Free(d); }
};
using DocPtr = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocFree>;

enum class Style { kRegular, kBold, kItalic };

struct CellSpec {
  double w = 0;
  std::string text;  // WinAnsi
};

// Draws the document top-down, keeping the current position (x is always the
// left margin between rows) and breaking pages like the classic PDF writers:
// a cell that would end below the break line starts a new page first.
class Writer {
 public:
  explicit Writer(HaruError& err) : err_(err) {}

  bool Init() {
    doc_.reset(HPDF_New(OnHaruError, &err_));
    if (!doc_) return false;
    HPDF_SetCompressionMode(doc_.get(), HPDF_COMP_ALL);
    regular_ = HPDF_GetFont(doc_.get(), "Helvetica", "WinAnsiEncoding");
    bold_ = HPDF_GetFont(doc_.get(), "Helvetica-Bold", "WinAnsiEncoding");
    italic_ = HPDF_GetFont(doc_.get(), "Helvetica-Oblique", "WinAnsiEncoding");
    AddPage();
    return ok();
  }

  bool ok() const { return err_.code == HPDF_OK && doc_ != nullptr; }

  void SetFont(Style s, double size_pt) {
    style_ = s;
    size_pt_ = size_pt;
  }

  // One row of cells of height h from the left margin; `border` draws a full
  // border around each, `fill` fills them with the fill colour first. Moves
  // down by h afterwards when `newline`.
  void Row(const std::vector<CellSpec>& cells, double h, bool border, bool fill, bool newline) {
    if (!ok()) return;
    if (y_ + h > kBreakAtMm) {
      AddPage();
      if (!ok()) return;
    }
    if (border || fill) {
      if (fill) HPDF_Page_SetRGBFill(page_, 220 / 255.0, 220 / 255.0, 220 / 255.0);
      double x = x_;
      for (const auto& c : cells) {
        HPDF_Page_Rectangle(page_, Pt(x), page_h_ - Pt(y_ + h), Pt(c.w), Pt(h));
        x += c.w;
      }
      if (fill && border) {
        HPDF_Page_FillStroke(page_);
      } else if (fill) {
        HPDF_Page_Fill(page_);
      } else {
        HPDF_Page_Stroke(page_);
      }
      if (fill) HPDF_Page_SetRGBFill(page_, 0, 0, 0);
    }
    bool any_text = false;
    for (const auto& c : cells) any_text = any_text || !c.text.empty();
    if (any_text) {
      HPDF_Page_BeginText(page_);
      HPDF_Page_SetFontAndSize(page_, Font(), static_cast<HPDF_REAL>(size_pt_));
      // Baseline half-way down the cell, lowered by 0.3 of the font size.
      double base = y_ + h / 2 + 0.3 * size_pt_ / kPtPerMm;
      double x = x_;
      for (const auto& c : cells) {
        if (!c.text.empty()) {
          HPDF_Page_TextOut(page_, Pt(x + kCellPadMm), page_h_ - Pt(base), c.text.c_str());
        }
        x += c.w;
      }
      HPDF_Page_EndText(page_);
    }
    if (newline) {
      y_ += h;
      x_ = kMarginMm;
    } else {
      for (const auto& c : cells) x_ += c.w;
    }
  }

  void Down(double h) {
    x_ = kMarginMm;
    y_ += h;
  }

  StatusOr<std::string> Save() {
    if (!ok()) return Fail(ErrorText());
    if (HPDF_SaveToStream(doc_.get()) != HPDF_OK || !ok()) return Fail(ErrorText());
    HPDF_UINT32 size = HPDF_GetStreamSize(doc_.get());
    std::string out(size, '\0');
    HPDF_UINT32 got = size;
    HPDF_STATUS st = HPDF_ReadFromStream(doc_.get(),
                                         reinterpret_cast<HPDF_BYTE*>(out.data()), &got);
    // Reading the whole stream ends with HPDF_STREAM_EOF.
    if ((st != HPDF_OK && st != HPDF_STREAM_EOF) || got != size) return Fail(ErrorText());
    return out;
  }

  Error ErrorText() const {
    if (!doc_) return Error::New("pdf output: cannot create document");
    return Errorf("pdf output: libharu error 0x{:04X} (detail {})",
                  static_cast<unsigned>(err_.code), static_cast<unsigned>(err_.detail));
  }

 private:
  static HPDF_REAL Pt(double mm) { return static_cast<HPDF_REAL>(mm * kPtPerMm); }

  HPDF_Font Font() const {
    switch (style_) {
      case Style::kBold:
        return bold_;
      case Style::kItalic:
        return italic_;
      case Style::kRegular:
        break;
    }
    return regular_;
  }

  void AddPage() {
    page_ = HPDF_AddPage(doc_.get());
    if (page_ == nullptr) return;
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    HPDF_Page_SetLineWidth(page_, Pt(kLineWidthMm));
    page_h_ = HPDF_Page_GetHeight(page_);
    x_ = kMarginMm;
    y_ = kMarginMm;
  }

  HaruError& err_;
  DocPtr doc_;
  HPDF_Page page_ = nullptr;
  HPDF_Font regular_ = nullptr, bold_ = nullptr, italic_ = nullptr;
  double page_h_ = 0;
  double x_ = kMarginMm, y_ = kMarginMm;
  Style style_ = Style::kRegular;
  double size_pt_ = 10;
};

}  // namespace

StatusOr<std::string> RenderPDF(const ReportData& data) {
  HaruError err;
  Writer w(err);
  if (!w.Init()) return Fail(w.ErrorText());

  w.SetFont(Style::kBold, 20);
  w.Row({{kWidthMm, ToWinAnsi(data.title)}}, 12, false, false, false);
  w.Down(14);

  w.SetFont(Style::kRegular, 11);
  for (const auto& line : data.subtitle) {
    w.Row({{kWidthMm, ToWinAnsi(line)}}, 8, false, false, false);
    w.Down(8);
  }
  w.Down(6);

  const size_t n = data.columns.empty() ? 1 : data.columns.size();
  const double cell_w = kWidthMm / static_cast<double>(n);
  if (!data.columns.empty()) {
    w.SetFont(Style::kBold, 11);
    std::vector<CellSpec> head;
    head.reserve(n);
    for (const auto& c : data.columns) head.push_back({cell_w, ToWinAnsi(c)});
    w.Row(head, 8, true, true, true);
  }

  w.SetFont(Style::kRegular, 10);
  std::vector<CellSpec> cells(n, CellSpec{cell_w, {}});
  bool any = false;
  auto st = ForEachRow(data, [&](const Cells& row) -> Status {
    any = true;
    for (size_t j = 0; j < n; ++j) cells[j].text = j < row.size() ? ToWinAnsi(row[j]) : "";
    w.Row(cells, 7, true, false, true);
    if (!w.ok()) return Fail(w.ErrorText());
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (!any) {
    w.Row({{kWidthMm, "No data for this period."}}, 7, false, false, false);
    w.Down(7);
  }

  if (!data.note.empty()) {
    w.Down(10);
    w.SetFont(Style::kItalic, 9);
    w.Row({{kWidthMm, ToWinAnsi(data.note)}}, 6, false, false, false);
  }
  return w.Save();
}

}  // namespace bc::reports::render
