// A build without the membership component: the node cannot start, so the
// gossip task logs why and ends, and the node knows no members.
#include "control/gossip_node.h"

namespace bc::control {

namespace {

class AbsentGossipNode : public GossipNode {
 public:
  Status Start(const Context&) override {
    return Fail(Error::New("gossip: membership is not part of this build"));
  }
  size_t LiveMembers() override { return 0; }
  void UpdateState(int, int, int) override {}
};

}  // namespace

std::unique_ptr<GossipNode> NewGossipNode(const GossipSettings&) {
  return std::make_unique<AbsentGossipNode>();
}

}  // namespace bc::control
