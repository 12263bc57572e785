#include "control/inventory/tree.h"

#include <gtest/gtest.h>

namespace bc::control {
namespace {

struct G {
  std::string id;
  std::optional<std::string> parent;
  std::string name;
};
struct D {
  std::optional<std::string> group;
  std::string status;
};

std::vector<models::DeviceGroup> Groups(const std::vector<G>& in) {
  std::vector<models::DeviceGroup> out;
  for (const auto& g : in) {
    models::DeviceGroup m;
    m.id = g.id;
    m.parent_id = g.parent;
    m.name = g.name;
    out.push_back(m);
  }
  return out;
}

std::vector<models::Device> Devices(const std::vector<D>& in) {
  std::vector<models::Device> out;
  for (const auto& d : in) {
    models::Device m;
    m.group_id = d.group;
    m.status = d.status;
    out.push_back(m);
  }
  return out;
}

// "name status count" per node, children in brackets.
std::string Render(const std::vector<TreeNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ", ";
    out += n.name + " " + n.status + " " + std::to_string(n.device_count);
    if (!n.children.empty()) out += " [" + Render(n.children) + "]";
  }
  return out;
}

TEST(BuildTreeTest, Table) {
  struct Case {
    const char* what;
    std::vector<G> groups;
    std::vector<D> devices;
    std::string want;
  };
  const Case cases[] = {
      {"no groups, even with devices", {}, {{"x", "up"}, {std::nullopt, "down"}}, ""},
      {"a group without devices below it", {{"a", {}, "a"}}, {}, "a unknown 0"},
      {"only paused devices", {{"a", {}, "a"}}, {{"a", "paused"}, {"a", "paused"}}, "a paused 2"},
      {"worst own device", {{"a", {}, "a"}}, {{"a", "up"}, {"a", "warning"}, {"a", "paused"}},
       "a warning 3"},
      {"a down child raises its parent",
       {{"p", {}, "p"}, {"c", "p", "c"}},
       {{"p", "up"}, {"c", "down"}},
       "p down 2 [c down 1]"},
      {"an empty child neither lowers nor raises",
       {{"p", {}, "p"}, {"c", "p", "c"}},
       {{"p", "up"}},
       "p up 1 [c unknown 0]"},
      {"a paused child does not lower an up parent",
       {{"p", {}, "p"}, {"c", "p", "c"}},
       {{"p", "up"}, {"c", "paused"}},
       "p up 2 [c paused 1]"},
      {"status texts outside the vocabulary rank lowest",
       {{"a", {}, "a"}, {"b", {}, "b"}},
       {{"a", "weird"}, {"a", ""}, {"b", "weird"}, {"b", "paused"}},
       "a unknown 2, b paused 2"},
      {"status rolls up through empty groups",
       {{"a", {}, "a"}, {"b", "a", "b"}, {"c", "b", "c"}},
       {{"c", "warning"}},
       "a warning 1 [b warning 1 [c warning 1]]"},
      {"several roots and children sorted by name, byte by byte",
       {{"1", {}, "beta"}, {"2", {}, "Zulu"}, {"3", {}, "alpha"}, {"4", "3", "\xc3\xa9t\xc3\xa9"},
        {"5", "3", "Z"}, {"6", "3", "a"}},
       {},
       "Zulu unknown 0, alpha unknown 0 [Z unknown 0, a unknown 0, \xc3\xa9t\xc3\xa9 unknown 0], "
       "beta unknown 0"},
      {"a parent not in the list makes a root", {{"a", "gone", "a"}}, {{"a", "up"}}, "a up 1"},
      {"devices of a group not in the list count nowhere",
       {{"a", {}, "a"}},
       {{"gone", "down"}, {std::nullopt, "down"}, {"a", "up"}},
       "a up 1"},
      {"a group that is its own parent is a root", {{"a", "a", "a"}}, {{"a", "down"}},
       "a down 1"},
      {"members of a cycle are roots with their own devices; a chain into it hangs on",
       {{"a", "b", "a"}, {"b", "a", "b"}, {"c", "a", "c"}, {"d", "c", "d"}},
       {{"a", "up"}, {"b", "warning"}, {"d", "down"}},
       "a down 2 [c down 1 [d down 1]], b warning 1"},
      {"a longer cycle",
       {{"a", "c", "a"}, {"b", "a", "b"}, {"c", "b", "c"}},
       {{"a", "up"}},
       "a up 1, b unknown 0, c unknown 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(BuildTree(Groups(c.groups), Devices(c.devices))), c.want) << c.what;
  }
}

TEST(BuildTreeTest, DeepChainRollsUpToTheTop) {
  constexpr int kDepth = 5000;
  std::vector<G> groups;
  for (int i = 0; i < kDepth; ++i) {
    groups.push_back({std::to_string(i), i == 0 ? std::optional<std::string>()
                                                : std::optional<std::string>(std::to_string(i - 1)),
                      "g"});
  }
  auto tree = BuildTree(Groups(groups), Devices({{std::to_string(kDepth - 1), "warning"},
                                                 {std::to_string(kDepth / 2), "up"}}));
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].device_count, 2);
  EXPECT_EQ(tree[0].status, "warning");
  const TreeNode* n = &tree[0];
  int depth = 1;
  while (!n->children.empty()) {
    n = &n->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(n->status, "warning");
}

TEST(BuildTreeTest, JsonMembersInOrderAndOmitted) {
  models::DeviceGroup root;
  root.id = "r";
  root.name = "root";
  root.description = "site";
  root.latitude = 52.5;
  models::DeviceGroup orphan;
  orphan.id = "o";
  orphan.parent_id = "elsewhere";
  orphan.name = "orphan";
  orphan.location = "Berlin";
  orphan.longitude = 13.25;
  models::Device dev;
  dev.group_id = "r";
  dev.status = "up";
  auto tree = BuildTree({root, orphan}, {dev});
  EXPECT_EQ(JsonArray(tree, [](JsonWriter& w, const TreeNode& n) { WriteJson(w, n); }),
            R"([{"id":"o","parent_id":"elsewhere","name":"orphan","location":"Berlin",)"
            R"("longitude":13.25,"status":"unknown","device_count":0,"children":[]},)"
            R"({"id":"r","name":"root","description":"site","latitude":52.5,"status":"up",)"
            R"("device_count":1,"children":[]}])");
}

}  // namespace
}  // namespace bc::control
