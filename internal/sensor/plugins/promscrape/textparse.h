// A parser of the Prometheus text exposition format (version 0.0.4).
//
// Lines are "# HELP name text", "# TYPE name type", other comments, and
// samples "name{label="value",...} value [timestamp]". Samples group into
// metric families: a family is named by its TYPE line or its first sample;
// the _sum and _count samples of a summary, and the _bucket, _sum and _count
// samples of a histogram, belong to the family without the suffix and are
// gathered per label set (without "quantile" and "le"). Metric and label
// names follow the classic character rules; other names are errors, as are
// bad escapes, duplicate labels, unknown types, a TYPE after samples of its
// family and text after the time stamp.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace bc::plugins::promscrape {

enum class MetricType { kUntyped, kCounter, kGauge, kSummary, kHistogram };

// One metric of a family: a label set with its kind-specific values.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  std::optional<double> gauge, counter, untyped;
  bool summary = false, histogram = false;  // the kind this metric carries
  double sum = 0;                           // summary or histogram sum of observations
  double count = 0;
  std::vector<std::pair<double, double>> quantiles;  // quantile, value
  std::vector<std::pair<double, double>> buckets;    // upper bound, cumulative count
  std::optional<int64_t> timestamp_ms;

  // The value of label `name`, empty when the sample lacks it.
  std::string_view Label(std::string_view name) const;
};

struct Family {
  std::string name, help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;  // in the order of the text
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Families = std::unordered_map<std::string, Family, StringHash, std::equal_to<>>;

// Errors read "text format parsing error in line N: ...".
StatusOr<Families> ParseText(std::string_view text);

}  // namespace bc::plugins::promscrape
