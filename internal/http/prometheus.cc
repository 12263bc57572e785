#include "http/prometheus.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"

namespace bc::http::metrics {

namespace {

std::string Num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return FormatJsonNumber(v).value_or("0");
}

std::string EscapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    parts.push_back(fmt::format("{}=\"{}\"", names[i], EscapeLabel(values[i])));
  }
  if (!extra_name.empty()) parts.push_back(fmt::format("{}=\"{}\"", extra_name, extra_value));
  if (parts.empty()) return "";
  return "{" + fmt::format("{}", fmt::join(parts, ",")) + "}";
}

}  // namespace

void Registry::Gauge(std::string name, std::string help) {
  std::lock_guard lk(mu_);
  auto [it, added] = families_.try_emplace(std::move(name));
  if (!added) return;
  it->second.help = std::move(help);
  it->second.type = "gauge";
  it->second.series[{}] = Series{};  // an unlabelled gauge always exists
}

void Registry::Counter(std::string name, std::string help, std::vector<std::string> labels) {
  std::lock_guard lk(mu_);
  auto [it, added] = families_.try_emplace(std::move(name));
  if (!added) return;
  it->second.help = std::move(help);
  it->second.type = "counter";
  it->second.labels = std::move(labels);
  if (it->second.labels.empty()) it->second.series[{}] = Series{};
}

void Registry::Histogram(std::string name, std::string help, std::vector<std::string> labels,
                         std::vector<double> buckets) {
  std::lock_guard lk(mu_);
  auto [it, added] = families_.try_emplace(std::move(name));
  if (!added) return;
  it->second.help = std::move(help);
  it->second.type = "histogram";
  it->second.labels = std::move(labels);
  it->second.buckets = std::move(buckets);
  if (it->second.labels.empty()) {
    it->second.series[{}].bucket_counts.assign(it->second.buckets.size(), 0);
  }
}

Registry::Family* Registry::Find(std::string_view name) {
  auto it = families_.find(name);
  return it == families_.end() ? nullptr : &it->second;
}

void Registry::Set(std::string_view name, double v, const std::vector<std::string>& lv) {
  std::lock_guard lk(mu_);
  if (auto* f = Find(name); f && f->type == "gauge") f->series[lv].value = v;
}

void Registry::Add(std::string_view name, double v, const std::vector<std::string>& lv) {
  std::lock_guard lk(mu_);
  if (auto* f = Find(name); f && (f->type == "gauge" || (f->type == "counter" && v >= 0))) {
    f->series[lv].value += v;
  }
}

void Registry::Observe(std::string_view name, double v, const std::vector<std::string>& lv) {
  std::lock_guard lk(mu_);
  auto* f = Find(name);
  if (!f || f->type != "histogram") return;
  Series& s = f->series[lv];
  if (s.bucket_counts.size() != f->buckets.size()) s.bucket_counts.assign(f->buckets.size(), 0);
  for (size_t i = 0; i < f->buckets.size(); ++i) {
    if (v <= f->buckets[i]) s.bucket_counts[i] += 1;
  }
  s.sum += v;
  s.count += 1;
}

std::string Registry::Expose() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& [name, f] : families_) {
    if (f.series.empty()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(f.help), name, f.type);
    for (const auto& [lv, s] : f.series) {
      if (f.type != "histogram") {
        out += fmt::format("{}{} {}\n", name, Labels(f.labels, lv), Num(s.value));
        continue;
      }
      for (size_t i = 0; i < f.buckets.size(); ++i) {
        out += fmt::format("{}_bucket{} {}\n", name, Labels(f.labels, lv, "le", Num(f.buckets[i])),
                           i < s.bucket_counts.size() ? s.bucket_counts[i] : 0);
      }
      out += fmt::format("{}_bucket{} {}\n", name, Labels(f.labels, lv, "le", "+Inf"), s.count);
      out += fmt::format("{}_sum{} {}\n", name, Labels(f.labels, lv), Num(s.sum));
      out += fmt::format("{}_count{} {}\n", name, Labels(f.labels, lv), s.count);
    }
  }
  return out;
}

Registry& Default() {
  static Registry* r = [] {
    auto* reg = new Registry();
    reg->Gauge("brindlecot_active_checks_total",
               "Number of active monitoring checks currently registered in the scheduler.");
    reg->Histogram("brindlecot_check_duration_seconds",
                   "Duration of check execution in seconds, by plugin.", {"plugin"},
                   {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
    reg->Counter("brindlecot_check_errors_total",
                 "Total number of check errors, by plugin and status.", {"plugin", "status"});
    return reg;
  }();
  return *r;
}

}  // namespace bc::http::metrics
