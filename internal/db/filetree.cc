#include "db/filetree.h"

#include <algorithm>

namespace bc::db {

FileTree::FileTree(std::vector<File> files) : files_(std::move(files)) {}

StatusOr<std::vector<FileTree::Entry>> FileTree::ReadDir(std::string_view dir) const {
  std::string prefix;
  if (!dir.empty() && dir != ".") {
    prefix = std::string(dir);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix.push_back('/');
  }
  std::vector<Entry> out;
  for (const auto& f : files_) {
    if (!std::string_view(f.path).starts_with(prefix)) continue;
    std::string_view rest = std::string_view(f.path).substr(prefix.size());
    if (rest.empty()) continue;
    auto slash = rest.find('/');
    Entry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    out.push_back(std::move(e));
  }
  if (out.empty() && !prefix.empty()) {
    return Fail(Errorf("open {}: file does not exist", dir));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return a.name != b.name ? a.name < b.name : a.is_dir > b.is_dir;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Entry& a, const Entry& b) { return a.name == b.name; }),
            out.end());
  return out;
}

StatusOr<std::string_view> FileTree::ReadFile(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path == path) return std::string_view(f.content);
  }
  return Fail(Errorf("open {}: file does not exist", path));
}

}  // namespace bc::db
