// The gossip datagram: decoded, merged into a member table and swept, the
// way the receive and expiry tasks handle it. The clock stands still so that
// a run depends on the input alone.
#include "common/fuzz_input.h"
#include "gossip/gossip.h"
#include "gossip/message.h"

namespace {

bc::gossip::Gossip& Node() {
  static auto node = [] {
    bc::Time now = bc::Time::FromUnixNano(1'765'000'000'000'000'000);
    now.offset_sec = 3600;
    return bc::gossip::New({.node_id = "self",
                            .addr = "127.0.0.1:7946",
                            .role = "control",
                            .max_members = 64,
                            .clock = [now] { return now; }});
  }();
  return *node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = bc::fuzz::Text(data, size);
  auto& node = Node();
  node.HandleDatagram(in);
  node.EvictDead();
  // A message that decodes encodes to one that decodes again.
  if (auto m = bc::gossip::DecodeMessage(in)) {
    if (!bc::gossip::DecodeMessage(bc::gossip::EncodeMessage(*m))) bc::fuzz::Violated();
  }
  return 0;
}
