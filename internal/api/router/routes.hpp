#pragma once
// The route table: one ordered stack of prefix steps and routes. A request runs the steps of
// every entry that matches it, in registration order, each passing on with `next()`; the
// first route that matches answers. Nothing matching at all is the 404 HTTPError
// "Cannot GET /path". Paths are matched segment by segment; ":name" takes one segment into
// Request::params, a trailing "*" takes the rest, and one trailing "/" of the request path
// is ignored.

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/router/http.hpp"
#include "internal/errs/error.hpp"

namespace vyr::api {

// What one request carries through the steps: the plain request, the response being built,
// and request-local values (the authenticated user is kept there).
struct Context {
  Context(Request& r, Response& w) : req(r), resp(w) {}
  Request& req;
  Response& resp;
  std::map<std::string, std::any, std::less<>> locals;
};

// An error with an HTTP status raised by the routing itself (no match, body too large);
// the central error handler answers it with its status and text.
class HTTPError final : public errs::ErrorValue {
 public:
  HTTPError(int status, std::string detail) : status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  std::string text() const override { return detail_; }

 private:
  int status_;
  std::string detail_;
};
errs::Error NewHTTPError(int status, std::string detail);

class Router;
class Next;

// What the server needs to know about a route before it reads the body.
struct RouteTraits {
  // The handler waits on remote nodes: it runs apart from the other requests, under a deadline.
  bool waitsOnNodes = false;
  // With waitsOnNodes: an operation (backup, restore, clean-up, node test, test alert), which
  // runs on threads that views cannot take.
  bool operation = false;
  // The handler hashes a password: it runs on the few threads kept for that.
  bool hashesPasswords = false;
  // The handler cannot block (the health check): it is answered on the reading thread at
  // once, never behind the other requests' handlers.
  bool immediate = false;
  // Above zero: a caller holding `largeBodyPermission` may send a body up to this size; it is
  // streamed to a temporary file (Request::bodyFile). Everyone else keeps the usual limit.
  std::size_t largeBodyBytes = 0;
  std::string largeBodyPermission;
};

// A step (middleware, guard or handler). Handlers ignore `next`.
using Step = std::function<errs::Error(Context&, const Next&)>;
// A route's final handler.
using Endpoint = std::function<errs::Error(Context&)>;

// Continues with the next step of the current entry, else with the next matching entry.
class Next {
 public:
  errs::Error operator()() const;

 private:
  friend class Router;
  Next(const Router& r, Context& c, std::size_t entry, std::size_t step)
      : router_(&r), ctx_(&c), entry_(entry), step_(step) {}
  const Router* router_;
  Context* ctx_;
  std::size_t entry_;
  std::size_t step_;
};

class Group;

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Runs for every method on `prefix` itself and every path below it ("/" is every path).
  void Use(std::string_view prefix, Step step);
  // A route: `method` upper-case, "" for any method.
  void Add(std::string method, std::string_view pattern, std::vector<Step> guards, Endpoint handler,
           RouteTraits traits = {});
  Group group(std::string_view prefix);

  // The traits of the route that would answer `method` on `path`, or null when no route would.
  const RouteTraits* TraitsFor(std::string_view method, std::string_view path) const;

  // Every route (prefix steps left out) in registration order, with its pattern as written
  // ("/api/v1/users/:id"); for checks of the route table against its description.
  struct RouteName {
    std::string method;
    std::string pattern;
    bool operator==(const RouteName&) const = default;
  };
  std::vector<RouteName> RouteNames() const;

  // Runs the stack for the request; the error is what the steps returned.
  errs::Error Dispatch(Context& c) const;
  std::size_t size() const { return entries_.size(); }

 private:
  friend class Next;
  struct Segment {
    enum Kind { Literal, Param, Rest } kind;
    std::string text;  // literal text or parameter name
  };
  struct Entry {
    std::string method;  // "" = any
    bool prefix = false;
    std::vector<Segment> segments;
    std::vector<Step> steps;
    RouteTraits traits;
  };
  static std::vector<Segment> parse(std::string_view pattern);
  static bool match(const Entry& e, std::string_view method, std::string_view path,
                    std::map<std::string, std::string>* params);
  errs::Error runFrom(Context& c, std::size_t entry) const;
  errs::Error runStep(Context& c, std::size_t entry, std::size_t step) const;

  std::vector<Entry> entries_;
};

// Routes and steps below a common prefix; guards given here run before every route of the
// group that is added afterwards (they are not prefix steps: use Use for those).
class Group {
 public:
  Group(Router& r, std::string prefix) : router_(&r), prefix_(std::move(prefix)) {}

  Group group(std::string_view sub) const { return Group(*router_, prefix_ + std::string(sub)); }
  // A prefix step on the group's own prefix (runs for unlisted paths below it too).
  void Use(Step step) const { router_->Use(prefix_, std::move(step)); }
  void Use(std::string_view sub, Step step) const { router_->Use(prefix_ + std::string(sub), std::move(step)); }

  void Get(std::string_view path, std::vector<Step> guards, Endpoint h, RouteTraits t = {}) const {
    add("GET", path, std::move(guards), std::move(h), std::move(t));
  }
  void Post(std::string_view path, std::vector<Step> guards, Endpoint h, RouteTraits t = {}) const {
    add("POST", path, std::move(guards), std::move(h), std::move(t));
  }
  void Put(std::string_view path, std::vector<Step> guards, Endpoint h, RouteTraits t = {}) const {
    add("PUT", path, std::move(guards), std::move(h), std::move(t));
  }
  void Delete(std::string_view path, std::vector<Step> guards, Endpoint h, RouteTraits t = {}) const {
    add("DELETE", path, std::move(guards), std::move(h), std::move(t));
  }
  void add(std::string method, std::string_view path, std::vector<Step> guards, Endpoint h, RouteTraits t = {}) const {
    router_->Add(std::move(method), prefix_ + std::string(path), std::move(guards), std::move(h), std::move(t));
  }
  const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
};

}  // namespace vyr::api
