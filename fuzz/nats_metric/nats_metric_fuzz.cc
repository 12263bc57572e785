// The metric message read from the NATS stream (the control server's
// consumer), and the record that the agent's disk buffer reads back before
// publishing it. What decodes must encode and decode again.
#include "common/fuzz_input.h"
#include "models/metric_point.h"
#include "publisher/metric_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = bc::fuzz::Text(data, size);
  if (auto p = bc::models::ParseMetricPoint(in)) {
    if (!bc::models::ParseMetricPoint(bc::models::ToJson(*p))) bc::fuzz::Violated();
  }
  if (auto m = bc::publisher::DecodeMessage(in)) {
    auto point = bc::publisher::PointFromMessage(*m);
    auto text = bc::publisher::EncodeMessage(bc::publisher::MessageFromPoint(point));
    if (text && !bc::publisher::DecodeMessage(*text)) bc::fuzz::Violated();
  }
  return 0;
}
