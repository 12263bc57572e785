// The device-group tree of one tenant as the tree API answers it: every
// group with the number of devices filed in it and below it and the worst
// status among those devices.
//
// Thread-safety: BuildTree is a pure function; the nodes belong to the
// caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "models/models.h"

namespace bc::control {

struct TreeNode {
  std::string id;
  std::optional<std::string> parent_id;  // as stored, also on a node answered as a root
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> location;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::string status;        // "down", "warning", "up", "paused" or "unknown"
  int64_t device_count = 0;  // devices in this group and in every group below it
  std::vector<TreeNode> children;  // sorted by name
};

// Builds the forest of `groups` and gives its roots sorted by name.
//
// A group hangs under its parent when the parent is in the list and the
// group does not lie on a cycle of parent links; every other group (no
// parent, a parent that is not in the list, or a member of a cycle) is a
// root. A group whose chain of parents merely runs into a cycle still hangs
// under its parent. Devices count in the group that their group_id names,
// when that group is in the list, and in every group above it; devices
// without a group, or with one not in the list, count nowhere.
//
// Status: the worst of the node's own devices and of its children that hold
// devices, ranked "down" above "warning" above "up" above "paused" above any
// other text; "unknown" for a node without devices below it. Children and
// roots are ordered by name byte by byte; equal names keep list order.
// Linear in the number of groups and devices, apart from the sorting.
std::vector<TreeNode> BuildTree(const std::vector<models::DeviceGroup>& groups,
                                const std::vector<models::Device>& devices);

// BuildTree in steps, for callers that read the devices one at a time and
// keep none of them: the groups first, then each device, then the forest,
// either as nodes (Build) or straight as its JSON answer (WriteJson), which
// copies no group's texts into nodes of its own. The groups must outlive
// the builder; Build or WriteJson is called once.
class TreeBuilder {
 public:
  explicit TreeBuilder(const std::vector<models::DeviceGroup>& groups);
  void AddDevice(const models::Device& d);
  // `count` devices at once, all filed in `group_id`, the worst of whose
  // statuses is `worst_status`: the same as adding each of them.
  void AddDevices(const std::optional<std::string>& group_id, std::string_view worst_status,
                  int64_t count);
  std::vector<TreeNode> Build();
  // The JSON array of the roots, the same text as writing Build()'s nodes
  // with WriteJson one after another into an array.
  void WriteJson(JsonWriter& w);

 private:
  struct Work {
    const models::DeviceGroup* group;
    int parent = -1;  // index of the parent in the list, -1 when it is not there
    bool on_cycle = false;
    int64_t count = 0;  // own devices; after the roll-up, the whole subtree's
    int rank = -1;      // no devices
    int children_begin = 0, children_end = 0;  // range in children_
  };
  std::span<int> ChildrenOf(const Work& w) {
    return std::span<int>(children_.data() + w.children_begin, w.children_end - w.children_begin);
  }
  void SortByName(std::span<int> ids) const;
  void MarkCycles();
  // Attaches every node, rolls counts and ranks up and sorts the children;
  // gives the roots in order.
  std::vector<int> Rollup();
  void Fill(TreeNode& node, const Work& w) const;

  std::vector<Work> work_;
  std::vector<int> children_;  // every node's children, one range per node
  std::unordered_map<std::string_view, int> index_;  // group id to work entry
};

// The JSON form: id, parent_id, name, description, location, latitude,
// longitude, status, device_count, children; parent_id, description,
// location, latitude and longitude are left out when absent, children is []
// for a leaf.
void WriteJson(JsonWriter& w, const TreeNode& n);

}  // namespace bc::control
