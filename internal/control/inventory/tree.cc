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

}  // namespace

// Orders node indexes by their group's name, byte by byte (std::string
// compares as unsigned char); equal names keep list order.
void TreeBuilder::SortByName(std::vector<int>& ids, const std::vector<Work>& work) {
  std::stable_sort(ids.begin(), ids.end(),
                   [&](int a, int b) { return work[a].group->name < work[b].group->name; });
}

// Marks every node that lies on a cycle of parent links. Each node has at
// most one parent, so one walk per unvisited node, stopped at the first node
// already seen, finds every cycle in linear time: a walk that meets a node
// of its own path closed a cycle from that node on.
void TreeBuilder::MarkCycles(std::vector<Work>& work) {
  enum : char { kUnseen, kOnPath, kDone };
  std::vector<char> state(work.size(), kUnseen);
  std::vector<int> path;
  for (size_t start = 0; start < work.size(); ++start) {
    if (state[start] != kUnseen) continue;
    path.clear();
    int at = static_cast<int>(start);
    while (at >= 0 && state[at] == kUnseen) {
      state[at] = kOnPath;
      path.push_back(at);
      at = work[at].parent;
    }
    if (at >= 0 && state[at] == kOnPath) {
      for (auto it = std::find(path.begin(), path.end(), at); it != path.end(); ++it) {
        work[*it].on_cycle = true;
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
  w.own_count += count;
  w.rank = std::max(w.rank, DeviceStatusRank(worst_status));
}

std::vector<TreeNode> BuildTree(const std::vector<models::DeviceGroup>& groups,
                                const std::vector<models::Device>& devices) {
  TreeBuilder b(groups);
  for (const auto& d : devices) b.AddDevice(d);
  return b.Build();
}

std::vector<TreeNode> TreeBuilder::Build() {
  std::vector<Work>& work = work_;
  MarkCycles(work);
  std::vector<int> roots;
  for (size_t i = 0; i < work.size(); ++i) {
    Work& w = work[i];
    if (w.parent >= 0 && !w.on_cycle) {
      work[w.parent].children.push_back(static_cast<int>(i));
    } else {
      roots.push_back(static_cast<int>(i));
    }
  }

  // Roll up children before their parents: an explicit post-order, so that
  // a deep tree cannot exhaust the stack. Each node's subtree is built into
  // `built` and moved into its parent.
  std::vector<TreeNode> built(work.size());
  std::vector<int64_t> count(work.size(), 0);
  std::vector<std::pair<int, bool>> stack;  // node, children already done
  for (int root : roots) {
    stack.emplace_back(root, false);
    while (!stack.empty()) {
      auto [n, expanded] = stack.back();
      stack.pop_back();
      Work& w = work[n];
      if (!expanded) {
        SortByName(w.children, work);
        stack.emplace_back(n, true);
        for (int c : w.children) stack.emplace_back(c, false);
        continue;
      }
      TreeNode& node = built[n];
      const models::DeviceGroup& g = *w.group;
      node.id = g.id;
      node.parent_id = g.parent_id;
      node.name = g.name;
      node.description = g.description;
      node.location = g.location;
      node.latitude = g.latitude;
      node.longitude = g.longitude;
      int rank = w.rank;
      int64_t total = w.own_count;
      node.children.reserve(w.children.size());
      for (int c : w.children) {
        if (count[c] > 0 && work[c].rank > rank) rank = work[c].rank;
        total += count[c];
        node.children.push_back(std::move(built[c]));
      }
      w.rank = rank;
      count[n] = total;
      node.device_count = total;
      node.status = total == 0 ? "unknown" : RankStatus(rank);
    }
  }

  SortByName(roots, work);
  std::vector<TreeNode> out;
  out.reserve(roots.size());
  for (int r : roots) out.push_back(std::move(built[r]));
  return out;
}

void WriteJson(JsonWriter& w, const TreeNode& n) {
  w.BeginObject()
      .Str("id", n.id)
      .OmitStr("parent_id", n.parent_id)
      .Str("name", n.name)
      .OmitStr("description", n.description)
      .OmitStr("location", n.location)
      .OmitDouble("latitude", n.latitude)
      .OmitDouble("longitude", n.longitude)
      .Str("status", n.status);
  w.Key("device_count").Int(n.device_count);
  w.Key("children").BeginArray();
  for (const auto& c : n.children) WriteJson(w, c);
  w.EndArray().EndObject();
}

}  // namespace bc::control
