// Serving of the dashboard's files from a read-only tree compiled into the
// program, and the router's not-found fallback that uses it.
//
// Thread-safety: a FileTree is immutable; the handlers may run concurrently.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/http/router.h"

namespace bc::control {

struct EmbeddedFile {
  std::string_view path;  // "dashboard/dist/index.html"
  std::string_view data;
};

// The dashboard's files as compiled into the program (generated at build).
std::vector<EmbeddedFile> DashboardFiles();

// The folder inside the compiled tree that is served.
inline constexpr std::string_view kDashboardRoot = "dashboard/dist";

class FileTree {
 public:
  explicit FileTree(const std::vector<EmbeddedFile>& files);

  // The subtree under `dir`, with paths relative to it; "open <dir>: file
  // does not exist" when no file lies under it.
  StatusOr<FileTree> Sub(std::string_view dir) const;

  // The bytes of a file by its relative path ("index.html",
  // "assets/x.js"); nullptr when absent.
  const std::string_view* Open(std::string_view path) const;
  // True when some file lies under `dir`.
  bool IsDir(std::string_view dir) const;

 private:
  FileTree() = default;
  std::shared_ptr<const std::map<std::string, std::string_view, std::less<>>> files_;
};

// The content type for a file name, by extension; falls back to sniffing
// the first bytes.
std::string ContentTypeFor(std::string_view name, std::string_view data);

// A file server over the tree: serves the file at the request's path
// (cleaned), the index page for "/", a plain-text 404 otherwise; honours a
// single byte range.
Handler FileServer(FileTree tree);

// The not-found fallback: paths under "/api/" answer 404 {"error":"not
// found"}; asset, icon, manifest, robots and service-worker paths go to the
// file server unchanged; every other path is answered with the index page.
Handler DashboardFallback(FileTree tree);

}  // namespace bc::control
