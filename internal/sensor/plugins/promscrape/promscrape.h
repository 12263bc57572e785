// "promscrape": samples picked from a Prometheus text exposition, each a
// named channel, with the response time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "net/httpclient.h"
#include "sensor/plugin.h"
#include "sensor/plugins/promscrape/textparse.h"

namespace bc::plugins::promscrape {

std::unique_ptr<sensor::Plugin> New();

// The program-wide client for one time limit, created on first use and kept
// for the program's life.
const net::HttpShare* SharedClient(std::chrono::seconds timeout);

// The value of the first sample of family `prom_name` whose labels carry
// every configured value (a missing label counts as empty) and that has a
// finite value: gauge, counter, untyped, then the sum of a summary or a
// histogram. nullopt when there is none.
std::optional<double> ResolveMetric(const Families& families, const std::string& prom_name,
                                    const std::map<std::string, std::string>& labels);

}  // namespace bc::plugins::promscrape
