#include "internal/core/reconcile/planner.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/reconcile/addresses.hpp"
#include "internal/core/reconcile/error_page_plan.hpp"
#include "internal/core/reconcile/ipgroup_map.hpp"
#include "internal/core/reconcile/names.hpp"
#include "internal/core/reconcile/object_names.hpp"
#include "internal/core/reconcile/payloads.hpp"
#include "internal/drivers/haproxy_paths/quoting.hpp"
#include "internal/json/reader.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::reconcile {

namespace {

// Group names cannot hold ":" (the auth map's separator), so no group and no credential
// ever matches this one.
constexpr std::string_view kUnplacedGroup = "vyr:unplaced";

using domain::DesiredObject;
using domain::DesiredSet;
using domain::PayloadText;
using domain::ProxyHost;
using domain::ProxyNode;
using domain::SharePayload;

constexpr std::int64_t kStreamTunnelTimeoutMs = 3600000;

template <typename T>
errs::Result<std::vector<T>> ReadAll(const std::shared_ptr<repos::NamedRepository<T>>& repo) {
  if (!repo) return std::vector<T>{};
  return repo->FindAll();
}

template <typename T, typename Name>
void SortByNameThenID(std::vector<T>& records, Name name) {
  std::sort(records.begin(), records.end(), [&](const T& a, const T& b) {
    const int c = name(a).compare(name(b));
    return c != 0 ? c < 0 : a.ID < b.ID;
  });
}

template <typename T>
std::unordered_map<std::uint64_t, const T*> ByID(const std::vector<T>& records) {
  std::unordered_map<std::uint64_t, const T*> out;
  out.reserve(records.size());
  for (const auto& r : records) out[r.ID] = &r;
  return out;
}

void CopyOptions(const domain::BackendOptions& o, BackendPayload& b) {
  b.Options() = o;
  // The record keeps the name as it arrived; the node gets (and reads back) the trimmed one,
  // so drift compares like with like.
  b.CookieName = text::TrimSpace(o.CookieName);
}

BackendPayload PoolBackend(const domain::BackendPool& pool, const ObjectNames& names) {
  BackendPayload b;
  b.Name = names.PoolBackend(pool.ID);
  b.Balance = pool.Balance;
  b.CheckURI = pool.HealthCheckURI;
  b.CheckHTTP = pool.HealthCheck && !pool.HealthCheckURI.empty();
  b.Protocol = pool.BackendProtocol;
  b.TLSMode = pool.BackendTLSVerify ? "system" : "";
  CopyOptions(pool, b);
  b.Server.reserve(pool.Members.size());
  for (const auto& m : pool.Members)
    b.Server.push_back({m.Name, m.Address, m.Port, m.Weight, m.Backup, m.Maintenance ? "maint" : "ready",
                        m.MaxConnections});
  return b;
}

BackendPayload OwnBackend(const ProxyHost& host, const ObjectNames& names) {
  BackendPayload b;
  b.Name = names.HostBackend(host);
  b.Balance = "roundrobin";
  b.Server.push_back({std::string(kTargetServerName), host.TargetAddress, host.TargetPort, 100, false, "ready", 0});
  b.Protocol = host.BackendProtocol;
  b.TLSMode = host.BackendTLSMode;
  if (host.BackendTLSMode == "pinned") {
    b.TargetCertificateFile = GeneralFilePath(names.PinnedFile(host));
    b.TargetCertificateName = host.CN;
  }
  for (const auto& h : host.Headers) b.Header.push_back({h.Direction, h.Name, h.Value});
  CopyOptions(host, b);
  b.Features() = host.Features();
  // A security profile with its firewall on decides the firewall instead of the host.
  const bool profileWAF = host.SecurityProfile && host.SecurityProfile->WAFEnabled;
  b.Security() = profileWAF ? host.SecurityProfile->Security() : host.Security();
  if ((host.WebSocket || host.SSE) && b.TimeoutTunnelMs == 0) b.TimeoutTunnelMs = kStreamTunnelTimeoutMs;
  return b;
}

// The stored network list; absent when it does not read as a list of texts.
std::optional<std::vector<std::string>> NetworksOf(const domain::IPGroup& group) {
  auto parsed = json::Parse(group.CIDRs);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string Flags(const ProxyHost& host) {
  std::string f;
  if (host.ForceHTTPS) f += 'f';
  if (host.HSTS) f += 'h';
  if (host.SecurityHeaders) f += 's';
  return f;
}

// For each node the index of its site's collection; `siteOfSet` receives the site of each.
template <typename Node>
std::vector<std::size_t> CollectionPerSite(const std::vector<Node>& nodes, std::vector<std::uint64_t>& siteOfSet) {
  std::unordered_map<std::uint64_t, std::size_t> setOfSite;
  std::vector<std::size_t> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    auto [it, fresh] = setOfSite.try_emplace(n.SiteID, siteOfSet.size());
    if (fresh) siteOfSet.push_back(n.SiteID);
    out.push_back(it->second);
  }
  return out;
}

// 1. Everything the plan depends on, each table read once.
errs::Result<PlanInputs> ReadInputs(const PlannerDeps& deps) {
  PlanInputs in;
  auto hostsR = deps.hosts->FindAll();
  VYR_TRY(hostsR);
  in.hosts = std::move(*hostsR);
  auto poolsR = deps.pools->FindAll();
  VYR_TRY(poolsR);
  in.pools = std::move(*poolsR);
  auto proxiesR = deps.proxyNodes->FindAll();
  VYR_TRY(proxiesR);
  in.proxyNodes = std::move(*proxiesR);
  auto dnsR = deps.dnsNodes->FindAll();
  VYR_TRY(dnsR);
  in.dnsNodes = std::move(*dnsR);
  if (deps.sites) {
    auto sitesR = deps.sites->FindAll();
    VYR_TRY(sitesR);
    in.sites = std::move(*sitesR);
  }
  auto certsR = ReadAll<domain::Certificate>(deps.certificates);
  VYR_TRY(certsR);
  in.certificates = std::move(*certsR);
  auto groupsR = ReadAll<domain::IPGroup>(deps.ipGroups);
  VYR_TRY(groupsR);
  in.ipGroups = std::move(*groupsR);
  auto profilesR = ReadAll<domain::ErrorProfile>(deps.errorProfiles);
  VYR_TRY(profilesR);
  in.errorProfiles = std::move(*profilesR);
  return in;
}

}  // namespace

struct StatePlanner::Run {
  bool done = false;
  errs::Error err;
};

StatePlanner::StatePlanner(PlannerDeps deps) : deps_(std::move(deps)) {}

errs::Error StatePlanner::Plan() {
  std::unique_lock lock(mu_);
  // Join the run that has not started yet; it starts after this caller arrived.
  if (!next_) next_ = std::make_shared<Run>();
  std::shared_ptr<Run> mine = next_;
  while (!mine->done) {
    if (!running_) {
      running_ = true;
      next_.reset();
      lock.unlock();
      errs::Error err;
      try {
        err = planOnce();
      } catch (const std::exception& e) {
        // A run that throws must still hand over to the callers waiting for the next one.
        err = errs::New(std::string("planning failed: ") + e.what());
      }
      lock.lock();
      mine->err = std::move(err);
      mine->done = true;
      running_ = false;
      cv_.notify_all();
    } else {
      cv_.wait(lock);
    }
  }
  return mine->err;
}

errs::Error StatePlanner::PlanHosts(const std::vector<std::uint64_t>& hostIDs) {
  (void)hostIDs;
  return Plan();
}

errs::Error StatePlanner::planOnce() {
  PlannerDeps deps;
  {
    std::lock_guard lock(mu_);
    deps = deps_;
  }
  // The records stay until the store is done: releasing megabytes of them just before it can
  // make the allocator return that memory and fault it in again, slowing a large plan.
  auto inputs = ReadInputs(deps);
  VYR_TRY(inputs);
  auto desired = ComputeDesired(*inputs, deps.box);
  VYR_TRY(desired);
  return deps.objects->StoreDesired(desired->nodes);
}

namespace {

void SortInPlanningOrder(PlanInputs& in) {
  // A fixed order whatever the repositories leave open: by name, then id.
  SortByNameThenID(in.hosts, [](const ProxyHost& h) -> const std::string& { return h.Hostname; });
  SortByNameThenID(in.proxyNodes, [](const ProxyNode& n) -> const std::string& { return n.Name; });
  SortByNameThenID(in.dnsNodes, [](const domain::DNSNode& n) -> const std::string& { return n.Name; });
}

PoolNames PoolNamesOf(const std::vector<domain::BackendPool>& pools) {
  PoolNames out;
  for (const auto& p : pools) out[p.ID] = p.Name;
  return out;
}

ProxiesBySite ProxiesBySiteOf(const std::vector<ProxyNode>& proxies) {
  ProxiesBySite out;
  for (const auto& n : proxies) out[n.SiteID].push_back(&n);
  return out;
}

// The records of a run by id, and the object names they give; built once the inputs are in
// planning order, which decides the names.
struct PlanLookups {
  explicit PlanLookups(const PlanInputs& in)
      : pools(ByID(in.pools)),
        sites(ByID(in.sites)),
        certs(ByID(in.certificates)),
        groups(ByID(in.ipGroups)),
        names(in.hosts, PoolNamesOf(in.pools), certs),
        proxiesBySite(ProxiesBySiteOf(in.proxyNodes)) {}

  const PoolIndex pools;
  const std::unordered_map<std::uint64_t, const domain::Site*> sites;
  const CertificateIndex certs;
  const IPGroupIndex groups;
  const ObjectNames names;
  const ProxiesBySite proxiesBySite;
};

// A backend's name and its encoded payload.
using NamedPayload = std::pair<std::string, PayloadText>;

// How many backends each name's path rules serve (one per own-target host, one per pool).
std::unordered_map<std::string, std::size_t> RuleUses(const std::vector<ProxyHost>& hosts, const PlanLookups& look,
                                                      const PathRulesByBackend& rules) {
  std::unordered_map<std::string, std::size_t> uses;
  std::set<std::uint64_t> poolsSeen;
  for (const auto& host : hosts) {
    if (!host.Enabled || (!host.OwnBackend() && !poolsSeen.insert(*host.PoolID).second)) continue;
    if (auto name = BackendNameFor(host, look.pools, look.names); name && rules.count(*name)) uses[*name]++;
  }
  return uses;
}

// Every host's backend with its path rules and error pages, each built and encoded once per
// plan: hosts on one pool share it.
class PlannedBackends {
 public:
  PlannedBackends(const std::vector<ProxyHost>& hosts, const PlanLookups& look, PathRulesByBackend& rules,
                  const ErrorPlan& errorPlan)
      : look_(look),
        rules_(rules),
        errorPlan_(errorPlan),
        profiles_(errorPlan.BackendProfiles(hosts, look.pools, look.names)),
        ruleUses_(RuleUses(hosts, look, rules)) {}

  // The host's own backend, or its pool's.
  errs::Result<NamedPayload> of(const ProxyHost& host) {
    if (host.OwnBackend()) return finish(OwnBackend(host, look_.names));
    auto it = pools_.find(*host.PoolID);
    if (it == pools_.end()) {
      auto pool = look_.pools.find(*host.PoolID);
      if (pool == look_.pools.end()) return errs::Newf("host {} points to a pool that does not exist", host.Hostname);
      it = pools_.emplace(*host.PoolID, finish(PoolBackend(*pool->second, look_.names))).first;
    }
    return it->second;
  }

 private:
  NamedPayload finish(BackendPayload b) {
    if (auto it = rules_.find(b.Name); it != rules_.end()) {
      // The last backend the rules serve takes them instead of a copy.
      if (--ruleUses_[b.Name] == 0) b.PathRules = std::move(it->second);
      else b.PathRules = it->second;
    }
    if (auto it = profiles_.find(b.Name); it != profiles_.end()) {
      b.ErrorFiles = errorPlan_.BackendFiles(it->second);
      errorPlan_.WithInternalPages(b.PathRules, it->second);
    }
    std::string name = b.Name;
    return std::make_pair(std::move(name), SharePayload(Encode(b)));
  }

  const PlanLookups& look_;
  PathRulesByBackend& rules_;
  const ErrorPlan& errorPlan_;
  const ProfileByBackend profiles_;
  std::unordered_map<std::string, std::size_t> ruleUses_;
  std::unordered_map<std::uint64_t, NamedPayload> pools_;
};

// The IP group a host's rate limits name, as the node's maps carry it.
struct HostGroup {
  std::string name;
  std::string mode;
};

errs::Result<HostGroup> GroupOf(const ProxyHost& host, const IPGroupIndex& groups, std::set<std::uint64_t>& inUse) {
  HostGroup out;
  if (!host.IPGroupID) return out;
  auto g = groups.find(*host.IPGroupID);
  if (g == groups.end()) return errs::Newf("host {} binds an ip group that does not exist", host.Hostname);
  inUse.insert(g->first);
  out.name = g->second->Name;
  out.mode = g->second->AuthMode;
  // A stored name the node's maps cannot carry stays off the node (its ipgroup object
  // fails with the reason); the host names a group no source or credential belongs to.
  if (!drivers::haproxy_paths::MapText(out.name)) out.name = std::string(kUnplacedGroup);
  return out;
}

void AddCertificates(const ProxyHost& host, const PlanLookups& look, std::vector<DesiredObject>& objects) {
  if (host.CertificateID) {
    auto c = look.certs.find(*host.CertificateID);
    if (c != look.certs.end() && c->second->Status == "active") {
      CertPayload p{look.names.CertificateFile(*c->second), c->second->ID, c->second->Fingerprint,
                    c->second->SerialNumber, ""};
      objects.push_back({kKindCert, p.Name, SharePayload(Encode(p)), host.ID});
    }
  }
  if (host.OwnBackend() && host.BackendTLSMode == "pinned" && !host.PEM.empty()) {
    CertPayload p{look.names.PinnedFile(host), 0, "", host.PinnedCertificate::SerialNumber, host.PEM};
    objects.push_back({kKindPinnedCA, p.Name, SharePayload(Encode(p)), host.ID});
  }
}

// What one enabled host puts on each proxy node it applies to, in this order: backend,
// routes, certificates, rate limits, bind.
void ProxyObjectsOf(const ProxyHost& host, const NamedPayload& backend, const HostGroup& group,
                    const std::string& errorRef, const PlanLookups& look, std::vector<DesiredObject>& objects) {
  const std::string flags = Flags(host);
  const bool rateLimited = host.IPGroupID || host.RateLimitPer10s > 0 || !flags.empty() || !errorRef.empty();
  const std::vector<std::string> routeKeys = host.RouteKeys();
  objects.clear();
  objects.push_back({kKindBackend, backend.first, backend.second, host.ID});
  for (const auto& rk : routeKeys)
    objects.push_back({kKindRoute, rk, SharePayload(Encode(RoutePayload{rk, backend.first})), host.ID});
  AddCertificates(host, look, objects);
  if (rateLimited) {
    for (const auto& rk : routeKeys) {
      RateLimitPayload p{rk, host.RateLimitPer10s, group.name, flags, group.mode, errorRef};
      objects.push_back({kKindRateLimit, rk, SharePayload(Encode(p)), host.ID});
    }
  }
  if (host.CustomPort > 0) {
    BindPayload p{host.CustomPort, true, std::string(kCertificateDir), "h2,http/1.1"};
    objects.push_back({kKindBind, std::to_string(host.CustomPort), SharePayload(Encode(p)), host.ID});
  }
}

// Which desired collection each node gets. Nodes of one site want the same objects, so they
// share the collection of their site.
struct NodeCollections {
  std::vector<std::uint64_t> proxySetSite, dnsSetSite;  // the site of each collection
  std::vector<std::size_t> proxySetOf, dnsSetOf;        // the collection of each node
};

NodeCollections EmptyCollections(const PlanInputs& in, DesiredState& out) {
  NodeCollections c;
  c.proxySetOf = CollectionPerSite(in.proxyNodes, c.proxySetSite);
  c.dnsSetOf = CollectionPerSite(in.dnsNodes, c.dnsSetSite);
  out.proxySets.resize(c.proxySetSite.size());
  out.dnsSets.resize(c.dnsSetSite.size());
  return c;
}

void AddRecords(const ProxyHost& host, const PlanLookups& look, const NodeCollections& collections,
                std::vector<DesiredSet>& dnsSets) {
  const std::vector<std::string> hostNames = host.AllNames();
  for (std::size_t i = 0; i < dnsSets.size(); ++i) {
    const std::uint64_t siteID = collections.dnsSetSite[i];
    if (!host.AppliesTo(siteID)) continue;
    static const domain::Site kNoSite{};
    auto s = look.sites.find(siteID);
    const domain::Site& site = s == look.sites.end() ? kNoSite : *s->second;
    for (auto& [type, values] : AddressesForSite(host, site, siteID, look.proxiesBySite)) {
      for (const auto& name : hostNames) {
        RecordPayload p{name, type, values, host.DNSTTLSeconds};
        dnsSets[i].add({kKindRecord, RecordKey(name, type), SharePayload(Encode(p)), host.ID});
      }
    }
  }
}

errs::Error AddHosts(const std::vector<ProxyHost>& hosts, const PlanLookups& look, const ErrorPlan& errorPlan,
                     PlannedBackends& backends, const NodeCollections& collections,
                     std::set<std::uint64_t>& groupsInUse, DesiredState& out) {
  std::vector<DesiredObject> objects;  // one host's at a time
  for (const auto& host : hosts) {
    if (!host.Enabled) continue;
    VYR_ASSIGN_OR_RETURN(const NamedPayload backend, backends.of(host));
    const std::string ref = errorPlan.MapRef(errorPlan.ProfileOf(host));
    VYR_ASSIGN_OR_RETURN(const HostGroup group, GroupOf(host, look.groups, groupsInUse));
    ProxyObjectsOf(host, backend, group, ref, look, objects);
    for (std::size_t i = 0; i < out.proxySets.size(); ++i) {
      if (!host.AppliesTo(collections.proxySetSite[i])) continue;
      for (const auto& o : objects) out.proxySets[i].add(o);
    }
    if (host.DNSEnabled) AddRecords(host, look, collections, out.dnsSets);
  }
  return {};
}

// Per IP group in use, in the order of `groups`, its networks as the shared entries see them.
std::vector<GroupNetworks> PlacedNetworks(const std::vector<domain::IPGroup>& groups,
                                          const std::set<std::uint64_t>& inUse) {
  std::vector<GroupNetworks> placed;
  for (const auto& group : groups) {
    if (!inUse.count(group.ID)) continue;
    // A name the maps cannot carry joins no other group's entries (its own object fails).
    const bool placeable = drivers::haproxy_paths::MapText(group.Name);
    placed.push_back({group.Name,
                      placeable ? NetworksOf(group).value_or(std::vector<std::string>{}) : std::vector<std::string>{}});
  }
  return placed;
}

errs::Result<std::vector<domain::BasicAuthUser>> OpenedUsers(const domain::IPGroup& group, const crypto::Box* box) {
  std::vector<domain::BasicAuthUser> opened;
  for (auto user : group.UserList()) {
    if (user.Username.empty()) continue;
    if (box == nullptr) return errs::New("no secret box to open the passwords of ip groups");
    auto plain = box->Open(user.Password);
    VYR_TRY(plain);
    user.Password = std::move(*plain);
    opened.push_back(std::move(user));
  }
  return opened;
}

// A network's entry lists every group that contains it, because the map answers with the
// longest matching prefix only.
errs::Error AddIPGroups(const std::vector<domain::IPGroup>& groups, const std::set<std::uint64_t>& inUse,
                        const crypto::Box* box, std::vector<DesiredSet>& proxySets) {
  const std::vector<std::map<std::string, std::string>> entries = GroupEntries(PlacedNetworks(groups, inUse));
  std::size_t placedIndex = 0;
  for (const auto& group : groups) {
    if (!inUse.count(group.ID)) continue;
    const std::size_t index = placedIndex++;
    VYR_ASSIGN_OR_RETURN(auto opened, OpenedUsers(group, box));
    IPGroupPayload p{group.Name, NetworksOf(group), group.AuthTokens(opened), entries[index]};
    DesiredObject o{kKindIPGroup, group.Name, SharePayload(Encode(p)), group.ID};
    for (auto& d : proxySets) d.add(o);
  }
  return {};
}

void AddErrorObjects(const ErrorPlan& errorPlan, std::vector<DesiredSet>& proxySets) {
  const std::vector<DesiredObject> errorObjects = errorPlan.NodeObjects();
  for (auto& d : proxySets)
    for (const auto& o : errorObjects) d.add(o);
}

// Every node in the order it is stored: proxy nodes, then DNS nodes.
void ListNodes(const PlanInputs& in, const NodeCollections& collections, DesiredState& out) {
  for (std::size_t i = 0; i < in.proxyNodes.size(); ++i)
    out.nodes.push_back({kNodeKindProxy, in.proxyNodes[i].ID, &out.proxySets[collections.proxySetOf[i]]});
  for (std::size_t i = 0; i < in.dnsNodes.size(); ++i)
    out.nodes.push_back({kNodeKindDNS, in.dnsNodes[i].ID, &out.dnsSets[collections.dnsSetOf[i]]});
}

}  // namespace

errs::Result<DesiredState> ComputeDesired(PlanInputs& in, const crypto::Box* box) {
  SortInPlanningOrder(in);
  const PlanLookups look(in);

  // 2. Per-backend pieces: path rules, the error plan and each backend's profile.
  std::set<std::uint64_t> groupsInUse;
  VYR_ASSIGN_OR_RETURN(PathRulesByBackend rules,
                       PathRulesPerBackend(in.hosts, look.pools, look.names, look.groups, groupsInUse));
  const ErrorPlan errorPlan(in.errorProfiles);
  PlannedBackends backends(in.hosts, look, rules, errorPlan);

  // 3. An empty desired collection per node.
  DesiredState out;
  const NodeCollections collections = EmptyCollections(in, out);

  // 4. Every enabled host, in host order.
  VYR_TRY(AddHosts(in.hosts, look, errorPlan, backends, collections, groupsInUse, out));

  // 5. Every IP group in use goes to every proxy node.
  VYR_TRY(AddIPGroups(in.ipGroups, groupsInUse, box, out.proxySets));

  // 6. Error objects; then every node.
  AddErrorObjects(errorPlan, out.proxySets);
  ListNodes(in, collections, out);
  return out;
}

}  // namespace vyr::core::reconcile
