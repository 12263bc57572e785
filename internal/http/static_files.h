// Serving of files from a read-only tree compiled into the program (the
// control server's dashboard, the farm's status page), and the dashboard's
// not-found fallback that uses it. The tree of files is generated at build
// time by embed/embed_gen.cc.
//
// Thread-safety: a FileTree is immutable; the handlers may run concurrently.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/router.h"

namespace bc::http {

struct EmbeddedFile {
  std::string_view path;  // "dashboard/dist/index.html"
  std::string_view data;
};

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

}  // namespace bc::http
