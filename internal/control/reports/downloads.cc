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
std::optional<reports::TimeRange> ReadRange(const Request& req, Response& res, const Time& now) {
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

std::optional<render::Format> ReadFormat(const Request& req, Response& res) {
  auto f = render::ParseFormat(req.Query("format"));
  if (!f) {
    res.Error(400, f.error().Message());
    return std::nullopt;
  }
  return *f;
}

// The device of the SLA routes, in canonical UUID form.
std::optional<std::string> ReadDevice(const Request& req, Response& res) {
  const std::string device = req.Query("device_id");
  if (device.empty()) {
    res.Error(400, "device_id is required");
    return std::nullopt;
  }
  return RequireUUID(res, device, "device_id");
}

// Renders the whole document, then answers it as a download named
// <base>.<extension>. `base` is made only of checked parts (a canonical
// UUID, a metric name), so it needs no quoting in the header.
void WriteReport(Response& res, render::Format f, const std::string& base,
                 const render::ReportData& data) {
  auto doc = render::Render(f, data);
  if (!doc) return res.Error(500, doc.error().Message());
  res.SetHeader("Content-Disposition",
                fmt::format("attachment; filename=\"{}.{}\"", base, render::Extension(f)));
  res.Text(200, render::ContentType(f), std::move(*doc));
}

struct TopNParams {
  reports::TopNMetric metric;
  int n;
};

std::optional<TopNParams> ReadTopN(const Request& req, Response& res) {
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
  return TopNParams{*metric, *n};
}

}  // namespace

void Server::HandleReportSLA(Request& req, Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto device = ReadDevice(req, res);
  if (!device) return;
  auto format = ReadFormat(req, res);
  if (!format) return;
  const Time now = Time::Now();
  auto range = ReadRange(req, res, now);
  if (!range) return;
  auto sensors = reports::SLAQuerySensors(req.ctx, db_->pool(), *tenant, *device, *range);
  if (!sensors) return AnswerStoreFailure(req, res, sensors.error());
  WriteReport(res, *format, "sla-" + *device,
              reports::BuildSLAReportData(*device, *range, *sensors, now));
}

void Server::HandleReportSLAPreview(Request& req, Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto device = ReadDevice(req, res);
  if (!device) return;
  auto range = ReadRange(req, res, Time::Now());
  if (!range) return;
  auto sensors = reports::SLAQuerySensors(req.ctx, db_->pool(), *tenant, *device, *range);
  if (!sensors) return AnswerStoreFailure(req, res, sensors.error());
  res.JSONText(200, reports::SLAPreviewJSON(*device, *range, *sensors));
}

void Server::HandleReportTopN(Request& req, Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto p = ReadTopN(req, res);
  if (!p) return;
  auto format = ReadFormat(req, res);
  if (!format) return;
  const Time now = Time::Now();
  auto range = ReadRange(req, res, now);
  if (!range) return;
  auto rows = reports::TopNQuery(req.ctx, db_->pool(), *tenant, p->metric, p->n, *range);
  if (!rows) return AnswerStoreFailure(req, res, rows.error());
  WriteReport(res, *format, fmt::format("topn-{}", reports::MetricName(p->metric)),
              reports::BuildTopNReportData(p->metric, p->n, *range, *rows, now));
}

void Server::HandleReportTopNPreview(Request& req, Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto p = ReadTopN(req, res);
  if (!p) return;
  auto range = ReadRange(req, res, Time::Now());
  if (!range) return;
  auto rows = reports::TopNQuery(req.ctx, db_->pool(), *tenant, p->metric, p->n, *range);
  if (!rows) return AnswerStoreFailure(req, res, rows.error());
  res.JSONText(200, reports::TopNPreviewJSON(p->metric, p->n, *range, *rows));
}

}  // namespace bc::control
