// A small process-wide metrics registry with the Prometheus text exposition
// (format 0.0.4): gauges, counters and histograms, optionally with labels.
// Families whose labelled series have never been touched are not written,
// as the usual client libraries do.
//
// Thread-safety: every member is safe to call from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bc::http::metrics {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

class Registry {
 public:
  // Registers a family; registering the same name twice gives the first.
  void Gauge(std::string name, std::string help);
  void Counter(std::string name, std::string help, std::vector<std::string> labels);
  void Histogram(std::string name, std::string help, std::vector<std::string> labels,
                 std::vector<double> buckets);

  void Set(std::string_view name, double v, const std::vector<std::string>& label_values = {});
  void Add(std::string_view name, double v, const std::vector<std::string>& label_values = {});
  void Observe(std::string_view name, double v, const std::vector<std::string>& label_values = {});

  // The whole registry in the text format, families sorted by name.
  std::string Expose() const;

 private:
  struct Series {
    double value = 0;
    std::vector<double> bucket_counts;  // histograms: cumulative at expose time
    double sum = 0;
    uint64_t count = 0;
  };
  struct Family {
    std::string help;
    std::string type;  // "gauge", "counter", "histogram"
    std::vector<std::string> labels;
    std::vector<double> buckets;
    std::map<std::vector<std::string>, Series> series;
  };
  Family* Find(std::string_view name);

  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
};

// The registry that /metrics exposes, with the control server's collectors
// registered once.
Registry& Default();

}  // namespace bc::http::metrics
