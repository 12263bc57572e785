#include "http/router.h"

#include <fmt/format.h>

namespace bc::http {

// One run of a chain: the router-wide middleware, then the route's chain,
// then the final handler.
class ChainRun {
 public:
  ChainRun(const std::vector<Middleware>& global, const std::vector<Middleware>* chain,
           const Handler& last, Request& req, Response& res)
      : global_(global), chain_(chain), last_(last), req_(req), res_(res) {}

  void Step(size_t i) const {
    if (i < global_.size()) {
      global_[i](req_, res_, Next(this, i + 1));
      return;
    }
    size_t j = i - global_.size();
    if (chain_ && j < chain_->size()) {
      (*chain_)[j](req_, res_, Next(this, i + 1));
      return;
    }
    if (last_) last_(req_, res_);
  }

  void Start() const { Step(0); }

 private:
  const std::vector<Middleware>& global_;
  const std::vector<Middleware>* chain_;
  const Handler& last_;
  Request& req_;
  Response& res_;
};

void Next::operator()() const { run_->Step(index_); }

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  // Routes by method: [0] for the path without, [1] with a trailing slash.
  std::map<std::string, const Route*, std::less<>> routes[2];
};

namespace {

struct SplitPath {
  std::vector<std::string_view> segs;
  bool trailing = false;
};

SplitPath Split(std::string_view path) {
  SplitPath out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;  // "/" itself
  if (path.back() == '/') {
    out.trailing = true;
    path.remove_suffix(1);
  }
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.segs.push_back(path.substr(start));
      break;
    }
    out.segs.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (!out.empty() && out.back() == '/' && b.front() == '/') out.pop_back();
  if ((out.empty() || out.back() != '/') && b.front() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Toggles one trailing slash of a raw path.
std::string ToggleSlash(std::string_view raw_path) {
  if (!raw_path.empty() && raw_path.back() == '/') return std::string(raw_path.substr(0, raw_path.size() - 1));
  return std::string(raw_path) + "/";
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> chain) const {
  std::vector<Middleware> all = chain_;
  for (auto& m : chain) all.push_back(std::move(m));
  return RouteGroup(router_, JoinPath(prefix_, prefix), std::move(all));
}

RouteGroup& RouteGroup::Use(Middleware mw) {
  chain_.push_back(std::move(mw));
  return *this;
}

void RouteGroup::Handle(std::string_view method, std::string_view path,
                        std::vector<Middleware> guards, Handler h, RouteOptions opts) {
  std::vector<Middleware> chain = chain_;
  for (auto& g : guards) chain.push_back(std::move(g));
  router_->Add(method, JoinPath(prefix_, path), std::move(chain), std::move(h), opts);
}

void Router::Add(std::string_view method, std::string path, std::vector<Middleware> chain,
                 Handler h, RouteOptions opts) {
  if (path.empty() || path.front() != '/') {
    if (!err_) err_ = Errorf("route {} {}: path must begin with \"/\"", method, path);
    return;
  }
  SplitPath sp = Split(path);
  Node* n = root_.get();
  for (std::string_view seg : sp.segs) {
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) {
        if (!err_) err_ = Errorf("route {} {}: unnamed path parameter", method, path);
        return;
      }
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = std::string(name);
      } else if (n->param_name != name) {
        if (!err_) {
          err_ = Errorf("route {} {}: path parameter :{} conflicts with :{} at the same place",
                        method, path, name, n->param_name);
        }
        return;
      }
      n = n->param.get();
    } else {
      auto it = n->statics.find(seg);
      if (it == n->statics.end()) {
        it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      n = it->second.get();
    }
  }
  auto& slot = n->routes[sp.trailing ? 1 : 0];
  if (slot.find(method) != slot.end()) {
    if (!err_) err_ = Errorf("route {} {}: registered twice", method, path);
    return;
  }
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->path = std::move(path);
  route->chain = std::move(chain);
  route->handler = std::move(h);
  route->options = opts;
  slot.emplace(route->method, route.get());
  routes_.push_back(std::move(route));
}

namespace {

// Finds a node whose slot `slot` holds `method`, static segments first, with
// backtracking into parameters. Fills `params` on success.
template <typename NodeT>
const NodeT* Find(const NodeT* n, const std::vector<std::string_view>& segs, size_t i,
                  std::string_view method, int slot,
                  std::vector<std::pair<std::string, std::string>>& params) {
  if (i == segs.size()) {
    return n->routes[slot].find(method) != n->routes[slot].end() ? n : nullptr;
  }
  if (auto it = n->statics.find(segs[i]); it != n->statics.end()) {
    if (auto* hit = Find(it->second.get(), segs, i + 1, method, slot, params)) return hit;
  }
  if (n->param && !segs[i].empty()) {
    params.emplace_back(n->param_name, std::string(segs[i]));
    if (auto* hit = Find(n->param.get(), segs, i + 1, method, slot, params)) return hit;
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

Router::Resolution Router::Resolve(std::string_view method, std::string_view path,
                                   std::string_view raw_path, std::string_view raw_query) const {
  Resolution r;
  SplitPath sp = Split(path);
  int slot = sp.trailing ? 1 : 0;
  if (const Node* n = Find(root_.get(), sp.segs, 0, method, slot, r.params)) {
    r.kind = Resolution::kRoute;
    r.route = n->routes[slot].find(method)->second;
    return r;
  }
  r.params.clear();
  // One trailing slash more or less (never for "/" itself).
  if (path != "/" && !(sp.segs.empty() && !sp.trailing)) {
    std::vector<std::pair<std::string, std::string>> ignored;
    if (Find(root_.get(), sp.segs, 0, method, 1 - slot, ignored)) {
      r.kind = Resolution::kRedirect;
      r.redirect_code = method == "GET" ? 301 : 307;
      r.location = ToggleSlash(raw_path.empty() ? path : raw_path);
      if (!raw_query.empty()) r.location += "?" + std::string(raw_query);
      return r;
    }
  }
  r.kind = Resolution::kFallback;
  return r;
}

void Router::Run(const Resolution& r, Request& req, Response& res) const {
  switch (r.kind) {
    case Resolution::kRoute: {
      req.params = r.params;
      ChainRun run(global_, &r.route->chain, r.route->handler, req, res);
      run.Start();
      return;
    }
    case Resolution::kRedirect: {
      res.status = r.redirect_code;
      res.SetHeader("Location", r.location);
      if (req.Method() == "GET" || req.Method() == "HEAD") {
        res.SetHeader("Content-Type", "text/html; charset=utf-8");
        res.body = fmt::format("<a href=\"{}\">{}</a>.\n\n", r.location,
                               r.redirect_code == 301 ? "Moved Permanently" : "Temporary Redirect");
      }
      return;
    }
    case Resolution::kFallback: {
      ChainRun run(global_, nullptr, no_route_, req, res);
      run.Start();
      if (!res.Written()) res.Error(404, "not found");
      return;
    }
  }
}

void Router::RunGlobal(Request& req, Response& res, const Handler& h) const {
  ChainRun run(global_, nullptr, h, req, res);
  run.Start();
}

void Router::Serve(Request& req, Response& res) const {
  Run(Resolve(req.Method(), req.path, req.raw_path, req.raw_query), req, res);
}

}  // namespace bc::http
