#include "http/static_files.h"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace bc::http {

FileTree::FileTree(const std::vector<EmbeddedFile>& files) {
  auto m = std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
  for (const auto& f : files) m->emplace(std::string(f.path), f.data);
  files_ = std::move(m);
}

StatusOr<FileTree> FileTree::Sub(std::string_view dir) const {
  std::string prefix = std::string(dir) + "/";
  auto m = std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
  for (auto it = files_->lower_bound(prefix); it != files_->end() && it->first.rfind(prefix, 0) == 0; ++it) {
    m->emplace(it->first.substr(prefix.size()), it->second);
  }
  if (m->empty()) return Fail(Errorf("open {}: file does not exist", dir));
  FileTree t;
  t.files_ = std::move(m);
  return t;
}

const std::string_view* FileTree::Open(std::string_view path) const {
  auto it = files_->find(path);
  return it == files_->end() ? nullptr : &it->second;
}

bool FileTree::IsDir(std::string_view dir) const {
  if (dir.empty()) return !files_->empty();
  std::string prefix = std::string(dir) + "/";
  auto it = files_->lower_bound(prefix);
  return it != files_->end() && it->first.rfind(prefix, 0) == 0;
}

namespace {

struct Ext {
  std::string_view ext;
  std::string_view type;
};
constexpr std::array<Ext, 22> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".avif", "image/avif"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".xml", "text/xml; charset=utf-8"},
}};

bool LooksLikeText(std::string_view data) {
  for (unsigned char c : data.substr(0, 512)) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return false;
  }
  return true;
}

// path.Clean of a rooted path.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = slash + 1;
  }
  std::string s = "/";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += "/";
    s += out[k];
  }
  return s;
}

void NotFound(Response& res) { res.Text(404, "text/plain; charset=utf-8", "404 page not found\n"); }

// A single "bytes=a-b" range over `size` bytes; nullopt for a header this
// server does not honour (then the whole file is sent).
struct ByteRange {
  size_t start, length;
  bool satisfiable;
};
std::optional<ByteRange> ParseRange(std::string_view h, size_t size) {
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s, size_t& out) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    out = std::stoull(std::string(s));
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  size_t first = 0, last = 0;
  if (a.empty()) {  // suffix: the last b bytes
    if (!num(b, last)) return std::nullopt;
    if (last == 0) return ByteRange{0, 0, false};
    if (last > size) last = size;
    return ByteRange{size - last, last, size > 0};
  }
  if (!num(a, first)) return std::nullopt;
  if (first >= size) return ByteRange{0, 0, false};
  if (b.empty()) return ByteRange{first, size - first, true};
  if (!num(b, last) || last < first) return std::nullopt;
  if (last >= size) last = size - 1;
  return ByteRange{first, last - first + 1, true};
}

}  // namespace

std::string ContentTypeFor(std::string_view name, std::string_view data) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = name.substr(dot);
    for (const auto& t : kTypes) {
      if (t.ext.size() == ext.size() &&
          std::equal(ext.begin(), ext.end(), t.ext.begin(),
                     [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; })) {
        return std::string(t.type);
      }
    }
  }
  std::string_view head = data.substr(0, 512);
  auto trimmed = head.substr(std::min(head.size(), head.find_first_not_of(" \t\r\n")));
  if (trimmed.rfind("<!DOCTYPE HTML", 0) == 0 || trimmed.rfind("<!doctype html", 0) == 0 ||
      trimmed.rfind("<html", 0) == 0) {
    return "text/html; charset=utf-8";
  }
  if (head.rfind("\x89PNG", 0) == 0) return "image/png";
  if (LooksLikeText(head)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

Handler FileServer(FileTree tree) {
  return [tree = std::move(tree)](Request& req, Response& res) {
    std::string upath = req.path.empty() || req.path.front() != '/' ? "/" + req.path : req.path;
    std::string clean = CleanPath(upath);
    if (clean.size() >= 11 && clean.compare(clean.size() - 11, 11, "/index.html") == 0) {
      // The index page is only ever served under its folder's path.
      res.status = 301;
      res.SetHeader("Location", "./");
      return;
    }
    std::string rel = clean.substr(1);
    if (rel.empty()) rel = "index.html";
    const std::string_view* file = tree.Open(rel);
    if (file == nullptr) {
      // Folders other than the root are not listed.
      return NotFound(res);
    }
    std::string ctype = ContentTypeFor(rel, *file);
    res.SetHeader("Accept-Ranges", "bytes");
    std::string range = req.Header("Range");
    if (!range.empty()) {
      if (auto r = ParseRange(range, file->size())) {
        if (!r->satisfiable) {
          res.SetHeader("Content-Range", fmt::format("bytes */{}", file->size()));
          res.Text(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
          return;
        }
        res.SetHeader("Content-Range",
                      fmt::format("bytes {}-{}/{}", r->start, r->start + r->length - 1, file->size()));
        res.Text(206, ctype, std::string(file->substr(r->start, r->length)));
        return;
      }
    }
    res.Text(200, ctype, std::string(*file));
  };
}

Handler DashboardFallback(FileTree tree) {
  Handler files = FileServer(std::move(tree));
  return [files](Request& req, Response& res) {
    const std::string& p = req.path;
    auto starts = [&](std::string_view prefix) { return p.rfind(prefix, 0) == 0; };
    if (starts("/api/")) {
      res.Error(404, "not found");
      return;
    }
    if (starts("/assets/") || starts("/favicon") || starts("/icon-") || starts("/apple-touch-icon") ||
        p == "/manifest.webmanifest" || p == "/manifest.json" || p == "/robots.txt" || p == "/sw.js" ||
        p == "/sw.mjs") {
      files(req, res);
      return;
    }
    std::string original = req.path;
    req.path = "/";
    files(req, res);
    req.path = std::move(original);
  };
}

}  // namespace bc::http
