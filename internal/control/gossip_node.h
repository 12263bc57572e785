// What the control program's start-up needs of cluster membership: a node
// that runs until its context ends, the number of live members, and the
// refresh of its own record.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bc::control {

struct GossipSettings {
  std::string node_id;
  std::string addr;
  std::string role;
  std::vector<std::string> seeds;
};

class GossipNode {
 public:
  virtual ~GossipNode() = default;
  // Listens and runs until `ctx` ends; an error when it cannot listen.
  virtual Status Start(const Context& ctx) = 0;
  // Number of live members.
  virtual size_t LiveMembers() = 0;
  // Sets the counts of the node's own record and bumps its version.
  virtual void UpdateState(int sensors, int devices, int alerts) = 0;
};

// Makes the node (it does not listen yet).
std::unique_ptr<GossipNode> NewGossipNode(const GossipSettings& settings);

}  // namespace bc::control
