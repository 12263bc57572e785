// The HTTP router: route groups, middleware chains and path matching.
//
// A route is a method, a path and a chain: the router-wide middleware, then
// the chain of its group, then the route's own guards, then the handler. A
// middleware either answers the request itself and returns, or calls next()
// to run the rest of the chain.
//
// Matching rules:
// - Paths are matched segment by segment on the decoded path; ":name"
//   matches one non-empty segment. A static segment wins over a parameter at
//   the same place; when the static branch finds no route the parameter
//   branch is tried.
// - A path that matches a route of the same method except for one trailing
//   slash more or less is redirected to the route's path: 301 for GET, 307
//   for any other method. The redirect runs no middleware.
// - Everything else, a known path under a method it does not have included,
//   goes to the not-found fallback behind the router-wide middleware. There
//   is no "method not allowed" answer.
// - Registering the same method and path twice, or naming a parameter
//   differently from another route at the same place, is an error of the
//   table; the first one is kept in Err() and the route is not added.
//
// Thread-safety: routes are registered before serving; after that the
// router is only read and may be used from any number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace bc::http {

class ChainRun;

// Runs the rest of the chain.
class Next {
 public:
  void operator()() const;

 private:
  friend class ChainRun;
  Next(const ChainRun* run, size_t index) : run_(run), index_(index) {}
  const ChainRun* run_;
  size_t index_;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<void(Request&, Response&, Next)>;

struct RouteOptions {
  // Largest request body accepted on this route; 0 keeps the server's cap.
  size_t max_body_bytes = 0;
  // The route's chain (the router-wide middleware, the group's and its own)
  // never blocks: no store, no network, no waiting. The server then runs it
  // on the event-loop thread that read the request instead of handing it to
  // a worker, and its answer cannot be streamed.
  bool nonblocking = false;
  // The route's chain runs on the server's probe lane, a few threads of its
  // own, rather than on the general workers, so that it is answered while
  // every worker is held (a health probe). Its chain may block, but briefly
  // and within a bound of its own.
  bool probe_lane = false;
};

struct Route {
  std::string method;
  std::string path;
  std::vector<Middleware> chain;  // group chain, then route guards
  Handler handler;
  RouteOptions options;
};

class Router;

// A set of routes under one prefix sharing a chain. A group copies its
// parent's chain when it is made; Use() adds to the routes registered after.
class RouteGroup {
 public:
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> chain = {}) const;
  RouteGroup& Use(Middleware mw);

  void Handle(std::string_view method, std::string_view path, std::vector<Middleware> guards,
              Handler h, RouteOptions opts = {});

  void GET(std::string_view path, Handler h) { Handle("GET", path, {}, std::move(h)); }
  void GET(std::string_view path, std::vector<Middleware> guards, Handler h) {
    Handle("GET", path, std::move(guards), std::move(h));
  }
  void POST(std::string_view path, Handler h) { Handle("POST", path, {}, std::move(h)); }
  void POST(std::string_view path, std::vector<Middleware> guards, Handler h) {
    Handle("POST", path, std::move(guards), std::move(h));
  }
  void PUT(std::string_view path, Handler h) { Handle("PUT", path, {}, std::move(h)); }
  void PUT(std::string_view path, std::vector<Middleware> guards, Handler h) {
    Handle("PUT", path, std::move(guards), std::move(h));
  }
  void DELETE(std::string_view path, Handler h) { Handle("DELETE", path, {}, std::move(h)); }
  void DELETE(std::string_view path, std::vector<Middleware> guards, Handler h) {
    Handle("DELETE", path, std::move(guards), std::move(h));
  }

  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router* r, std::string prefix, std::vector<Middleware> chain)
      : router_(r), prefix_(std::move(prefix)), chain_(std::move(chain)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> chain_;
};

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // Router-wide middleware: runs ahead of every route and of the fallback.
  void Use(Middleware mw) { global_.push_back(std::move(mw)); }

  // The root group (no prefix, no chain) and new groups on the router.
  RouteGroup Root() { return RouteGroup(this, "", {}); }
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> chain = {}) {
    return RouteGroup(this, std::string(prefix), std::move(chain));
  }

  // The handler for requests that match no route.
  void NoRoute(Handler h) { no_route_ = std::move(h); }

  // The first error of the table, if any.
  const std::optional<bc::Error>& Err() const { return err_; }

  // What a request resolves to.
  struct Resolution {
    enum Kind { kRoute, kRedirect, kFallback } kind = kFallback;
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::string location;  // kRedirect: target path (raw form) with query
    int redirect_code = 0;
  };
  Resolution Resolve(std::string_view method, std::string_view path, std::string_view raw_path,
                     std::string_view raw_query) const;

  // Runs the chain that `r` names on the request.
  void Run(const Resolution& r, Request& req, Response& res) const;

  // Runs only the router-wide middleware, then `h` (answers that the server
  // itself gives to a request that reached no handler, such as a body over
  // its cap).
  void RunGlobal(Request& req, Response& res, const Handler& h) const;

  // Resolve and Run in one step.
  void Serve(Request& req, Response& res) const;

  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

 private:
  friend class RouteGroup;
  struct Node;
  void Add(std::string_view method, std::string path, std::vector<Middleware> chain, Handler h,
           RouteOptions opts);

  std::vector<Middleware> global_;
  Handler no_route_;
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::optional<bc::Error> err_;
};

}  // namespace bc::http
