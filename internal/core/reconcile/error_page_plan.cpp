/*
 * Turns error profiles into the objects a proxy node should hold: page files, backends that return
 * them, and routes that lead to those backends. `ErrorPlan` indexes the profiles once; its other
 * methods pick a host's profile and attach page paths to backends and path rules. File and backend
 * names come from the same helpers wherever they are used, which keeps a reference equal to the
 * object it points to. `PathRulesPerBackend` gathers the hosts' path rules under the backend names
 * that `BackendNameFor` gives.
 */
#include "internal/core/reconcile/error_page_plan.hpp"

#include <string_view>
#include <utility>

#include "internal/core/errorpages/errorpages.hpp"
#include "internal/core/reconcile/names.hpp"
#include "internal/core/reconcile/payloads.hpp"

namespace vyr::core::reconcile {

namespace {

using domain::DesiredObject;
using domain::SharePayload;
using domain::Source;

// The page each error status of a backend shows.
constexpr std::pair<std::int64_t, std::string_view> kStatusPages[] = {
    {401, "unauthorized"},   {403, "forbidden_external"}, {404, "not_found"},   {429, "too_many_requests"},
    {500, "internal_error"}, {502, "bad_gateway"},        {503, "unavailable"}, {504, "timeout"},
};

// The error cases that get an error backend and error routes.
constexpr std::string_view kBackendPages[] = {"not_found", "forbidden_internal", "forbidden_external",
                                              "too_many_requests"};

// Gives 0 for a key without a case, so the keys in `kBackendPages` have to exist among the error
// cases.
int StatusOfPage(std::string_view key) {
  for (const auto& c : errorpages::Cases())
    if (c.key == key) return c.status;
  return 0;
}

// Uses the file name under which `NodeObjects` publishes the page; if the two diverged, backends
// and rules would point to a file that is not there.
std::string PagePath(std::uint64_t profileID, std::string_view key) {
  return GeneralFilePath(ErrorPageFileName(profileID, key));
}

// A page the profile does not define gives an empty string, which is passed on to
// `errorpages::Response` like any other text.
std::string PageOf(const std::map<std::string, std::string>& pages, std::string_view key) {
  auto it = pages.find(std::string(key));
  return it == pages.end() ? std::string() : it->second;
}

}  // namespace

// A host without its own backend must have `PoolID` set, because it is dereferenced unchecked. A
// pool id not in the index is an error that names the host.
errs::Result<std::string> BackendNameFor(const domain::ProxyHost& host, const PoolIndex& pools,
                                         const ObjectNames& names) {
  if (host.OwnBackend()) return names.HostBackend(host);
  auto it = pools.find(*host.PoolID);
  if (it == pools.end()) return errs::Newf("host {} points to a pool that does not exist", host.Hostname);
  return names.PoolBackend(it->first);
}

// `byID_` and `standard_` point into `profiles_`, so the vector must not change after
// construction. The loop reads the member because the parameter has been moved from. If several
// profiles are marked standard, the last one wins.
ErrorPlan::ErrorPlan(std::vector<domain::ErrorProfile> profiles) : profiles_(std::move(profiles)) {
  for (const auto& p : profiles_) {
    byID_[p.ID] = &p;
    if (p.Standard) standard_ = &p;
  }
}

// An id that matches no profile falls back to the standard one, the same as no id. The result is
// null when the plan is inactive.
const domain::ErrorProfile* ErrorPlan::ProfileOf(const domain::ProxyHost& host) const {
  if (!active()) return nullptr;
  if (host.ErrorProfileID) {
    auto it = byID_.find(*host.ErrorProfileID);
    if (it != byID_.end()) return it->second;
  }
  return standard_;
}

// Empty for the standard profile, whose error routes `NodeObjects` also publishes under default
// keys.
std::string ErrorPlan::MapRef(const domain::ErrorProfile* profile) const {
  if (!active() || profile == nullptr || profile->ID == standard_->ID) return {};
  return profile->Ref();
}

std::map<std::int64_t, std::string> ErrorPlan::BackendFiles(const domain::ErrorProfile* profile) const {
  std::map<std::int64_t, std::string> files;
  if (!active() || profile == nullptr) return files;
  for (const auto& [status, key] : kStatusPages) files[status] = PagePath(profile->ID, key);
  return files;
}

void ErrorPlan::WithInternalPages(std::vector<drivers::PathRule>& rules, const domain::ErrorProfile* profile) const {
  if (!active() || profile == nullptr) return;
  const std::string page = PagePath(profile->ID, "forbidden_internal");
  // A deny rule with another status, say 404, keeps its own response; the internal page is for 403
  // alone.
  for (auto& r : rules)
    if (r.Action == "restrict" || (r.Action == "deny" && r.Status == 403)) r.InternalFile = page;
}

// Hosts of one pool share a backend, which can carry one profile only, so a disagreement has to be
// settled here.
ProfileByBackend ErrorPlan::BackendProfiles(const std::vector<domain::ProxyHost>& hosts, const PoolIndex& pools,
                                            const ObjectNames& names) const {
  ProfileByBackend out;
  if (!active()) return out;
  for (const auto& host : hosts) {
    if (!host.Enabled) continue;
    auto name = BackendNameFor(host, pools, names);
    if (!name) continue;  // the planner reports the missing pool itself
    const domain::ErrorProfile* profile = ProfileOf(host);
    auto [it, inserted] = out.try_emplace(*name, profile);
    // Differing profiles settle on the standard one, and it stays: hosts with A, B, A give A, then
    // standard, then standard again. The outcome does not depend on the order of hosts.
    if (!inserted && it->second->ID != profile->ID) it->second = standard_;
  }
  return out;
}

// Within a profile the pages come first, then the backends that return them, then the routes to
// those backends, so an object follows what it refers to.
std::vector<DesiredObject> ErrorPlan::NodeObjects() const {
  std::vector<DesiredObject> out;
  if (!active()) return out;
  for (const auto& profile : profiles_) {
    const auto pages = profile.PageList();
    for (const auto& c : errorpages::Cases()) {
      const std::string name = ErrorPageFileName(profile.ID, c.key);
      ErrorPagePayload page{name, errorpages::Response(c.status, PageOf(pages, c.key))};
      out.push_back({kKindErrorPage, name, SharePayload(Encode(page)), profile.ID, Source::ErrorProfile});
    }
    for (std::string_view key : kBackendPages) {
      BackendPayload b;
      b.Name = ErrorBackendName(profile.ID, key);
      b.ErrorReturn = drivers::ErrorReturn{StatusOfPage(key), PagePath(profile.ID, key)};
      out.push_back({kKindBackend, b.Name, SharePayload(Encode(b)), profile.ID, Source::ErrorProfile});
    }
    for (std::string_view key : kBackendPages) {
      const std::string backend = ErrorBackendName(profile.ID, key);
      const std::string routeKey = ErrorRouteKey(profile.ID, key);
      out.push_back({kKindErrorRoute, routeKey, SharePayload(Encode(ErrorRoutePayload{routeKey, backend})), profile.ID,
                     Source::ErrorProfile});
      // The standard profile's backends get a second route under a key without a profile, so it
      // adds eight error routes where another profile adds four.
      if (profile.ID == standard_->ID) {
        const std::string defaultKey = DefaultErrorRouteKey(key);
        out.push_back({kKindErrorRoute, defaultKey, SharePayload(Encode(ErrorRoutePayload{defaultKey, backend})),
                       profile.ID, Source::ErrorProfile});
      }
    }
  }
  // Added once after the loop, not per profile, with the standard profile's text under a fixed
  // name.
  ErrorPagePayload shared{std::string(kSharedUnauthorizedPage),
                          errorpages::Response(401, PageOf(standard_->PageList(), "unauthorized"))};
  out.push_back({kKindErrorPage, shared.Name, SharePayload(Encode(shared)), standard_->ID, Source::ErrorProfile});
  return out;
}

// Groups the rules of enabled hosts by backend in two passes. Both must skip the same hosts, since
// a skipped one leaves an empty entry in `names`.
errs::Result<PathRulesByBackend> PathRulesPerBackend(const std::vector<domain::ProxyHost>& hosts,
                                                     const PoolIndex& pools, const ObjectNames& objectNames,
                                                     const IPGroupIndex& groups, std::set<std::uint64_t>& inUse) {
  // Names first, so each backend's list is allocated once.
  std::vector<std::string> names(hosts.size());
  std::unordered_map<std::string, std::size_t> counts;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto& host = hosts[i];
    if (!host.Enabled || host.Paths.empty()) continue;
    VYR_ASSIGN_OR_RETURN(auto name, BackendNameFor(host, pools, objectNames));
    names[i] = std::move(name);
    // Hosts sharing a pool add up: two with 2 and 3 rules reserve 5 places.
    counts[names[i]] += host.Paths.size();
  }
  PathRulesByBackend out;
  for (const auto& [name, n] : counts) out[name].reserve(n);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto& host = hosts[i];
    if (!host.Enabled || host.Paths.empty()) continue;
    const std::vector<std::string> routeKeys = host.RouteKeys();
    auto& rules = out[names[i]];
    for (const auto& p : host.Paths) {
      drivers::PathRule r;
      // Several hosts can share this backend, so a rule carries the route keys of its own host.
      r.Hosts = routeKeys;
      r.Match = p.Match;
      r.Path = p.Path;
      r.Action = p.Action;
      r.Status = p.Status;
      r.Location = p.Location;
      if (p.Action == "restrict") {
        // A restrict rule without a group is looked up as id 0, and fails like an unknown group
        // unless the index holds that id.
        auto it = groups.find(p.IPGroupID.value_or(0));
        if (it == groups.end())
          return errs::Newf("host {}: path rule {} uses an ip group that does not exist", host.Hostname, p.Path);
        r.Group = it->second->Name;
        r.Mode = it->second->AuthMode;
        // Adds to the caller's set without clearing it; after an error it may already hold ids
        // from earlier rules.
        inUse.insert(it->first);
      }
      rules.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace vyr::core::reconcile
