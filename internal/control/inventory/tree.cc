#include "control/inventory/tree.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace bc::control {

namespace {

// Rank of a device status in the roll-up; every text outside the
// vocabulary ranks lowest, and "no devices" (-1) ranks below everything.

int DeviceStatusRank(std::string_view status) {
  if (status == "down") return 4;
  if (status == "warning") return 3;
  if (status == "up") return 2;
  if (status == "paused") return 1;
  return 0;
}

const char* RankStatus(int rank) {
  switch (rank) {
    case 4: return "down";
    case 3: return "warning";
    case 2: return "up";
    case 1: return "paused";
    default: return "unknown";
  }
}

// The members of one node up to its children, which the caller writes
// before closing the array and the object. TreeNode and DeviceGroup name
// the members alike.
template <typename Group>
void WriteNodeHead(JsonWriter& w, const Group& g, std::string_view status, int64_t count) {
  w.BeginObject()
      .Str("id", g.id)
      .OmitStr("parent_id", g.parent_id)
      .Str("name", g.name)
      .OmitStr("description", g.description)
      .OmitStr("location", g.location)
      .OmitDouble("latitude", g.latitude)
      .OmitDouble("longitude", g.longitude)
      .Str("status", status);
  w.Key("device_count").Int(count);
  w.Key("children").BeginArray();
}

}  // namespace

// Orders node indexes by their group's name, byte by byte (std::string
// compares as unsigned char); equal names keep list order.
void TreeBuilder::SortByName(std::span<int> ids) const {
  std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) {
    return work_[a].group->name < work_[b].group->name;
  });
}

// Marks every node that lies on a cycle of parent links. Each node has at
// most one parent, so one walk per unvisited node, stopped at the first node
// already seen, finds every cycle in linear time: a walk that meets a node
// of its own path closed a cycle from that node on.
void TreeBuilder::MarkCycles() {
  enum : char { kUnseen, kOnPath, kDone };
  std::vector<char> state(work_.size(), kUnseen);
  std::vector<int> path;
  for (size_t start = 0; start < work_.size(); ++start) {
    if (state[start] != kUnseen) continue;
    path.clear();
    int at = static_cast<int>(start);
    while (at >= 0 && state[at] == kUnseen) {
      state[at] = kOnPath;
      path.push_back(at);
      at = work_[at].parent;
    }
    if (at >= 0 && state[at] == kOnPath) {
      for (auto it = std::find(path.begin(), path.end(), at); it != path.end(); ++it) {
        work_[*it].on_cycle = true;
      }
    }
    for (int n : path) state[n] = kDone;
  }
}

TreeBuilder::TreeBuilder(const std::vector<models::DeviceGroup>& groups) {
  // One work entry per group, indexed by id. A second group with an id
  // already seen is left out.
  work_.reserve(groups.size());
  index_.reserve(groups.size());
  for (const auto& g : groups) {
    if (index_.emplace(g.id, static_cast<int>(work_.size())).second) work_.push_back(Work{&g});
  }
  for (auto& w : work_) {
    if (w.group->parent_id) {
      if (auto it = index_.find(*w.group->parent_id); it != index_.end()) w.parent = it->second;
    }
  }
}

void TreeBuilder::AddDevice(const models::Device& d) { AddDevices(d.group_id, d.status, 1); }

void TreeBuilder::AddDevices(const std::optional<std::string>& group_id,
                             std::string_view worst_status, int64_t count) {
  if (!group_id || count <= 0) return;
  auto it = index_.find(*group_id);
  if (it == index_.end()) return;
  Work& w = work_[it->second];
  w.count += count;
  w.rank = std::max(w.rank, DeviceStatusRank(worst_status));
}

std::vector<TreeNode> BuildTree(const std::vector<models::DeviceGroup>& groups,
                                const std::vector<models::Device>& devices) {
  TreeBuilder b(groups);
  for (const auto& d : devices) b.AddDevice(d);
  return b.Build();
}

std::vector<int> TreeBuilder::Rollup() {
  MarkCycles();
  // Each node's children in one range of children_, in list order.
  auto attached = [&](const Work& w) { return w.parent >= 0 && !w.on_cycle; };
  for (const auto& w : work_) {
    if (attached(w)) ++work_[w.parent].children_end;  // a count for now
  }
  int at = 0;
  for (auto& w : work_) {
    const int n = w.children_end;
    w.children_begin = w.children_end = at;
    at += n;
  }
  children_.resize(at);
  std::vector<int> roots;
  for (size_t i = 0; i < work_.size(); ++i) {
    if (attached(work_[i])) {
      children_[work_[work_[i].parent].children_end++] = static_cast<int>(i);
    } else {
      roots.push_back(static_cast<int>(i));
    }
  }

  // Roll up children before their parents: an explicit post-order, so that
  // a deep tree cannot exhaust the stack.
  std::vector<std::pair<int, bool>> stack;  // node, children already done
  for (int root : roots) {
    stack.emplace_back(root, false);
    while (!stack.empty()) {
      auto [n, expanded] = stack.back();
      stack.pop_back();
      Work& w = work_[n];
      if (!expanded) {
        SortByName(ChildrenOf(w));
        stack.emplace_back(n, true);
        for (int c : ChildrenOf(w)) stack.emplace_back(c, false);
        continue;
      }
      for (int c : ChildrenOf(w)) {
        const Work& child = work_[c];
        if (child.count > 0 && child.rank > w.rank) w.rank = child.rank;
        w.count += child.count;
      }
    }
  }
  SortByName(roots);
  return roots;
}

void TreeBuilder::Fill(TreeNode& node, const Work& w) const {
  const models::DeviceGroup& g = *w.group;
  node.id = g.id;
  node.parent_id = g.parent_id;
  node.name = g.name;
  node.description = g.description;
  node.location = g.location;
  node.latitude = g.latitude;
  node.longitude = g.longitude;
  node.device_count = w.count;
  node.status = w.count == 0 ? "unknown" : RankStatus(w.rank);
}

std::vector<TreeNode> TreeBuilder::Build() {
  const std::vector<int> roots = Rollup();
  // Top down, each node made once in its final place: every list of
  // children is sized before its first node, so the nodes do not move.
  std::vector<TreeNode> out;
  out.reserve(roots.size());
  std::vector<std::pair<TreeNode*, int>> stack;
  for (int r : roots) {
    stack.emplace_back(&out.emplace_back(), r);
    while (!stack.empty()) {
      auto [node, n] = stack.back();
      stack.pop_back();
      const Work& w = work_[n];
      Fill(*node, w);
      node->children.reserve(w.children_end - w.children_begin);
      for (int c : ChildrenOf(w)) stack.emplace_back(&node->children.emplace_back(), c);
    }
  }
  return out;
}

void TreeBuilder::WriteJson(JsonWriter& w) {
  const std::vector<int> roots = Rollup();
  w.BeginArray();
  // Depth first in order, with the next child to write kept per open node.
  std::vector<std::pair<int, int>> open;  // node, children written
  auto begin = [&](int n) {
    const Work& node = work_[n];
    WriteNodeHead(w, *node.group, node.count == 0 ? "unknown" : RankStatus(node.rank), node.count);
    open.emplace_back(n, 0);
  };
  for (int r : roots) {
    begin(r);
    while (!open.empty()) {
      auto& [n, done] = open.back();
      const Work& node = work_[n];
      if (done < node.children_end - node.children_begin) {
        const int child = children_[node.children_begin + done++];
        begin(child);  // may move `open`: nothing of it is used after
        continue;
      }
      w.EndArray().EndObject();
      open.pop_back();
    }
  }
  w.EndArray();
}

void WriteJson(JsonWriter& w, const TreeNode& n) {
  WriteNodeHead(w, n, n.status, n.device_count);
  for (const auto& c : n.children) WriteJson(w, c);
  w.EndArray().EndObject();
}

}  // namespace bc::control
