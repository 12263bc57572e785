// The SLA and top-N report routes: JSON previews and PDF, CSV or HTML
// downloads. The handlers read and check the parameters, run the query of
// internal/reports and hand the finished record to its renderer.
#include <fmt/format.h>

#include "control/api/bind.h"
#include "control/server.h"
#include "db/db.h"
#include "reports/range.h"
#include "reports/render/report.h"
#include "reports/sla.h"
#include "reports/topn.h"

namespace bc::control {

namespace {

namespace render = reports::render;

// The range of `from` and `to`, or 400 with the reason.
std::optional<reports::TimeRange> ReadRange(const http::Request& req, http::Response& res, const Time& now) {
  auto r = reports::ParseFromTo(req.Query("from"), req.Query("to"), now);
  if (!r) {
    res.Error(400, r.error().Message());
    return std::nullopt;
  }
  if (auto st = reports::CheckRange(*r); !st) {
    res.Error(400, st.error().Message());
    return std::nullopt;
  }
  return *r;
}

std::optional<render::Format> ReadFormat(const http::Request& req, http::Response& res) {
  auto f = render::ParseFormat(req.Query("format"));
  if (!f) {
    res.Error(400, f.error().Message());
    return std::nullopt;
  }
  return *f;
}

// The device of the SLA routes in canonical UUID form, for the query; the
// answers name the device by the parameter's text as given.
std::optional<std::string> ReadDevice(const http::Request& req, http::Response& res) {
  const std::string device = req.Query("device_id");
  if (device.empty()) {
    res.Error(400, "device_id is required");
    return std::nullopt;
  }
  return RequireUUID(res, device, "device_id");
}

// Renders the whole document, then answers it as a download named
// <base>.<extension>. `base` is made only of checked parts (a text that
// reads as a UUID, a metric name), so it needs no quoting in the header.
void WriteReport(http::Response& res, render::Format f, const std::string& base,
                 const render::ReportData& data) {
  auto doc = render::Render(f, data);
  if (!doc) return res.Error(500, doc.error().Message());
  res.SetHeader("Content-Disposition",
                fmt::format("attachment; filename=\"{}.{}\"", base, render::Extension(f)));
  res.Text(200, render::ContentType(f), std::move(*doc));
}

// What a report request asked for, checked, and the query's rows. The
// `format` is read only for downloads (a preview ignores it).
template <typename What, typename Rows>
struct Asked {
  std::string tenant;
  What what;  // the device_id parameter, or the metric and n
  std::optional<render::Format> format;
  Time now;
  reports::TimeRange range;
  Rows rows;
};

using SLAAsked = Asked<std::string, std::vector<reports::SLASensorSummary>>;

std::optional<SLAAsked> AskSLA(http::Request& req, http::Response& res, db::DB& db, bool download) {
  SLAAsked a;
  auto tenant = RequestTenant(req, res);
  if (!tenant) return std::nullopt;
  a.tenant = std::move(*tenant);
  auto id = ReadDevice(req, res);
  if (!id) return std::nullopt;
  a.what = req.Query("device_id");
  if (download && !(a.format = ReadFormat(req, res))) return std::nullopt;
  a.now = Time::Now();
  auto range = ReadRange(req, res, a.now);
  if (!range) return std::nullopt;
  a.range = *range;
  auto rows = reports::SLAQuerySensors(req.ctx, db.pool(), a.tenant, *id, a.range);
  if (!rows) {
    AnswerStoreFailure(req, res, rows.error());
    return std::nullopt;
  }
  a.rows = std::move(*rows);
  return a;
}

struct TopNParams {
  reports::TopNMetric metric;
  int n;
};

using TopNAsked = Asked<TopNParams, std::vector<reports::TopNRow>>;

std::optional<TopNAsked> AskTopN(http::Request& req, http::Response& res, db::DB& db, bool download) {
  TopNAsked a;
  auto tenant = RequestTenant(req, res);
  if (!tenant) return std::nullopt;
  a.tenant = std::move(*tenant);
  auto metric = reports::ParseTopNMetric(req.Query("metric"));
  if (!metric) {
    res.Error(400, metric.error().Message());
    return std::nullopt;
  }
  auto n = reports::ParseTopNLimit(req.Query("n"));
  if (!n) {
    res.Error(400, n.error().Message());
    return std::nullopt;
  }
  a.what = TopNParams{*metric, *n};
  if (download && !(a.format = ReadFormat(req, res))) return std::nullopt;
  a.now = Time::Now();
  auto range = ReadRange(req, res, a.now);
  if (!range) return std::nullopt;
  a.range = *range;
  auto rows = reports::TopNQuery(req.ctx, db.pool(), a.tenant, a.what.metric, a.what.n,
                                 a.range);
  if (!rows) {
    AnswerStoreFailure(req, res, rows.error());
    return std::nullopt;
  }
  a.rows = std::move(*rows);
  return a;
}

}  // namespace

void Server::HandleReportSLA(http::Request& req, http::Response& res) {
  auto a = AskSLA(req, res, *db_, true);
  if (!a) return;
  WriteReport(res, *a->format, "sla-" + a->what,
              reports::BuildSLAReportData(a->what, a->range, a->rows, a->now));
}

void Server::HandleReportSLAPreview(http::Request& req, http::Response& res) {
  auto a = AskSLA(req, res, *db_, false);
  if (!a) return;
  res.JSONText(200, reports::SLAPreviewJSON(a->what, a->range, a->rows));
}

void Server::HandleReportTopN(http::Request& req, http::Response& res) {
  auto a = AskTopN(req, res, *db_, true);
  if (!a) return;
  const auto [metric, n] = a->what;
  WriteReport(res, *a->format, fmt::format("topn-{}", reports::MetricName(metric)),
              reports::BuildTopNReportData(metric, n, a->range, a->rows, a->now));
}

void Server::HandleReportTopNPreview(http::Request& req, http::Response& res) {
  auto a = AskTopN(req, res, *db_, false);
  if (!a) return;
  res.JSONText(200, reports::TopNPreviewJSON(a->what.metric, a->what.n, a->range, a->rows));
}

}  // namespace bc::control
