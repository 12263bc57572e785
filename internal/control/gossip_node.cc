// The control server's membership node over the gossip component.
#include "control/gossip_node.h"

#include "gossip/gossip.h"

namespace bc::control {

namespace {

class MembershipNode : public GossipNode {
 public:
  explicit MembershipNode(const GossipSettings& s)
      : node_(gossip::New(gossip::Config{.node_id = s.node_id,
                                         .addr = s.addr,
                                         .role = s.role,
                                         .tenant_id = {},
                                         .seeds = s.seeds})) {}
  Status Start(const Context& ctx) override { return node_->Start(ctx); }
  size_t LiveMembers() override { return node_->Peers().size(); }
  void UpdateState(int sensors, int devices, int alerts) override {
    node_->UpdateState(sensors, devices, alerts);
  }

 private:
  std::unique_ptr<gossip::Gossip> node_;
};

}  // namespace

std::unique_ptr<GossipNode> NewGossipNode(const GossipSettings& settings) {
  return std::make_unique<MembershipNode>(settings);
}

}  // namespace bc::control
