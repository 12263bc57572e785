// The query parameters of the report downloads: "from" and "to" (first two
// parts) read, checked and stepped the way the range of a report is, and
// "format" (third part).
#include "common/fuzz_input.h"
#include "reports/range.h"
#include "reports/render/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = bc::fuzz::Parts(bc::fuzz::Text(data, size), 3);
  const bc::Time now = bc::Time::FromUnixNano(1'765'000'000'000'000'000);
  (void)bc::reports::render::ParseFormat(parts[2]);
  auto r = bc::reports::ParseFromTo(parts[0], parts[1], now);
  if (!r) return 0;
  (void)bc::reports::MonthBefore(r->from);
  (void)bc::reports::DateText(r->from);
  (void)bc::reports::DateText(r->to);
  if (!bc::reports::CheckRange(*r)) return 0;
  (void)bc::reports::Span(*r);
  return 0;
}
