// The bodies of the two ingest routes read into rows: the batch of POST
// /api/metrics and the channels of a push sensor's POST. Split from the
// handlers (ingest.cc) so that the decoding depends on nothing but JSON.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace bc::ingest {

// One row of the batch body (metricIngestRequest).
struct IngestRow {
  std::string sensor_id;
  std::string channel;
  double value = 0;
  std::optional<std::string> unit;
  Time time;
  std::optional<std::string> status;
  std::optional<std::string> message;
};

// Decodes and checks the batch: every row must be one the store can take, so
// that a batch is stored whole or not at all. Fails with "invalid request
// body: <fault>", the fault naming its row.
StatusOr<std::vector<IngestRow>> DecodeBatch(std::string_view body);

// DecodeBatch through the parsed document alone. DecodeBatch reads the
// common shape of a batch without one and leaves the rest, refusals
// included, to this.
StatusOr<std::vector<IngestRow>> DecodeBatchDocument(std::string_view body);

// One channel of a push body.
struct PushSample {
  std::string name;
  double value = 0;
  std::optional<std::string> unit;
};

// Decodes the push body (pushIngestRequest): its optional "timestamp" and its
// channels; the decoder's text on failure.
StatusOr<std::pair<std::optional<Time>, std::vector<PushSample>>> DecodePush(std::string_view body);

}  // namespace bc::ingest
