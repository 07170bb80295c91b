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
  b.TimeoutConnectMs = o.TimeoutConnectMs;
  b.TimeoutServerMs = o.TimeoutServerMs;
  b.TimeoutQueueMs = o.TimeoutQueueMs;
  b.TimeoutHTTPRequestMs = o.TimeoutHTTPRequestMs;
  b.TimeoutKeepAliveMs = o.TimeoutKeepAliveMs;
  b.TimeoutTunnelMs = o.TimeoutTunnelMs;
  b.Retries = o.Retries;
  b.Redispatch = o.Redispatch;
  b.Reuse = o.Reuse;
  b.Compression = o.Compression;
  // The record keeps the name as it arrived; the node gets (and reads back) the trimmed one,
  // so drift compares like with like.
  b.CookieName = text::TrimSpace(o.CookieName);
  b.CheckIntervalMs = o.CheckIntervalMs;
  b.CheckFall = o.CheckFall;
  b.CheckRise = o.CheckRise;
  b.HashConsistent = o.HashConsistent;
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
  b.GRPC = host.GRPC;
  b.SSE = host.SSE;
  b.HTTP3 = host.HTTP3;
  b.CacheEnabled = host.CacheEnabled;
  b.CacheTTLSeconds = host.CacheTTLSeconds;
  b.TracingEnabled = host.TracingEnabled;
  b.WAFEnabled = host.WAFEnabled;
  b.WAFMode = host.WAFMode;
  b.WAFSQLi = host.WAFSQLi;
  b.WAFXSS = host.WAFXSS;
  b.WAFLFI = host.WAFLFI;
  b.WAFScanners = host.WAFScanners;
  if (host.SecurityProfile && host.SecurityProfile->WAFEnabled) {
    const auto& sp = *host.SecurityProfile;
    b.WAFEnabled = true;
    b.WAFMode = sp.WAFMode;
    b.WAFSQLi = sp.WAFSQLi;
    b.WAFXSS = sp.WAFXSS;
    b.WAFLFI = sp.WAFLFI;
    b.WAFScanners = sp.WAFScanners;
  }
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

errs::Result<DesiredState> ComputeDesired(PlanInputs& in, const crypto::Box* box) {
  // A fixed order whatever the repositories leave open: by name, then id.
  SortByNameThenID(in.hosts, [](const ProxyHost& h) -> const std::string& { return h.Hostname; });
  SortByNameThenID(in.proxyNodes, [](const ProxyNode& n) -> const std::string& { return n.Name; });
  SortByNameThenID(in.dnsNodes, [](const domain::DNSNode& n) -> const std::string& { return n.Name; });
  const auto& hosts = in.hosts;
  const auto& proxies = in.proxyNodes;
  const auto& dnsNodes = in.dnsNodes;
  const PoolIndex pools = ByID(in.pools);
  const auto sites = ByID(in.sites);
  const auto certs = ByID(in.certificates);
  const IPGroupIndex groups = ByID(in.ipGroups);
  PoolNames poolNames;
  for (const auto& p : in.pools) poolNames[p.ID] = p.Name;
  const ObjectNames names(hosts, poolNames, certs);
  ProxiesBySite proxiesBySite;
  for (const auto& n : proxies) proxiesBySite[n.SiteID].push_back(&n);

  // 2. Per-backend pieces: path rules, the error plan and each backend's profile.
  std::set<std::uint64_t> groupsInUse;
  auto rulesR = PathRulesPerBackend(hosts, pools, names, groups, groupsInUse);
  VYR_TRY(rulesR);
  const ErrorPlan errorPlan(in.errorProfiles);
  const ProfileByBackend backendProfiles = errorPlan.BackendProfiles(hosts, pools, names);

  // 3. An empty desired collection per node. Nodes of one site want the same objects, so
  // they share the collection of their site.
  std::vector<std::uint64_t> proxySetSite, dnsSetSite;
  const std::vector<std::size_t> proxySetOf = CollectionPerSite(proxies, proxySetSite);
  const std::vector<std::size_t> dnsSetOf = CollectionPerSite(dnsNodes, dnsSetSite);
  DesiredState out;
  std::vector<DesiredSet>& proxySets = out.proxySets;
  std::vector<DesiredSet>& dnsSets = out.dnsSets;
  proxySets.resize(proxySetSite.size());
  dnsSets.resize(dnsSetSite.size());

  // A backend is built and encoded once per plan; hosts on one pool share it.
  std::unordered_map<std::uint64_t, std::pair<std::string, PayloadText>> poolBackends;
  // How many backends each name's path rules still serve (one per own-target host, one per
  // pool): the last of them takes the rules instead of a copy.
  std::unordered_map<std::string, std::size_t> ruleUses;
  {
    std::set<std::uint64_t> poolsSeen;
    for (const auto& host : hosts) {
      if (!host.Enabled || (!host.OwnBackend() && !poolsSeen.insert(*host.PoolID).second)) continue;
      if (auto name = BackendNameFor(host, pools, names); name && rulesR->count(*name)) ruleUses[*name]++;
    }
  }
  auto finishBackend = [&](BackendPayload b) {
    if (auto it = rulesR->find(b.Name); it != rulesR->end()) {
      if (--ruleUses[b.Name] == 0) b.PathRules = std::move(it->second);
      else b.PathRules = it->second;
    }
    if (auto it = backendProfiles.find(b.Name); it != backendProfiles.end()) {
      b.ErrorFiles = errorPlan.BackendFiles(it->second);
      errorPlan.WithInternalPages(b.PathRules, it->second);
    }
    std::string name = b.Name;
    return std::make_pair(std::move(name), SharePayload(Encode(b)));
  };

  // 4. Every enabled host, in host order.
  std::vector<DesiredObject> hostObjects;
  for (const auto& host : hosts) {
    if (!host.Enabled) continue;
    std::pair<std::string, PayloadText> backend;
    if (host.OwnBackend()) {
      backend = finishBackend(OwnBackend(host, names));
    } else {
      auto it = poolBackends.find(*host.PoolID);
      if (it == poolBackends.end()) {
        auto pool = pools.find(*host.PoolID);
        if (pool == pools.end()) return errs::Newf("host {} points to a pool that does not exist", host.Hostname);
        it = poolBackends.emplace(*host.PoolID, finishBackend(PoolBackend(*pool->second, names))).first;
      }
      backend = it->second;
    }

    const std::string ref = errorPlan.MapRef(errorPlan.ProfileOf(host));
    std::string groupName, groupMode;
    if (host.IPGroupID) {
      auto g = groups.find(*host.IPGroupID);
      if (g == groups.end()) return errs::Newf("host {} binds an ip group that does not exist", host.Hostname);
      groupsInUse.insert(g->first);
      groupName = g->second->Name;
      groupMode = g->second->AuthMode;
      // A stored name the node's maps cannot carry stays off the node (its ipgroup object
      // fails with the reason); the host names a group no source or credential belongs to.
      if (!drivers::haproxy_paths::MapText(groupName)) groupName = std::string(kUnplacedGroup);
    }
    const std::string flags = Flags(host);
    const bool rateLimited = host.IPGroupID || host.RateLimitPer10s > 0 || !flags.empty() || !ref.empty();

    const std::vector<std::string> routeKeys = host.RouteKeys();
    hostObjects.clear();
    hostObjects.push_back({kKindBackend, backend.first, backend.second, host.ID});
    for (const auto& rk : routeKeys)
      hostObjects.push_back({kKindRoute, rk, SharePayload(Encode(RoutePayload{rk, backend.first})), host.ID});
    if (host.CertificateID) {
      auto c = certs.find(*host.CertificateID);
      if (c != certs.end() && c->second->Status == "active") {
        CertPayload p{names.CertificateFile(*c->second), c->second->ID, c->second->Fingerprint,
                      c->second->SerialNumber, ""};
        hostObjects.push_back({kKindCert, p.Name, SharePayload(Encode(p)), host.ID});
      }
    }
    if (host.OwnBackend() && host.BackendTLSMode == "pinned" && !host.PEM.empty()) {
      CertPayload p{names.PinnedFile(host), 0, "", host.PinnedCertificate::SerialNumber, host.PEM};
      hostObjects.push_back({kKindPinnedCA, p.Name, SharePayload(Encode(p)), host.ID});
    }
    if (rateLimited) {
      for (const auto& rk : routeKeys) {
        RateLimitPayload p{rk, host.RateLimitPer10s, groupName, flags, groupMode, ref};
        hostObjects.push_back({kKindRateLimit, rk, SharePayload(Encode(p)), host.ID});
      }
    }
    if (host.CustomPort > 0) {
      BindPayload p{host.CustomPort, true, std::string(kCertificateDir), "h2,http/1.1"};
      hostObjects.push_back({kKindBind, std::to_string(host.CustomPort), SharePayload(Encode(p)), host.ID});
    }
    for (std::size_t i = 0; i < proxySets.size(); ++i) {
      if (!host.AppliesTo(proxySetSite[i])) continue;
      for (const auto& o : hostObjects) proxySets[i].add(o);
    }

    if (!host.DNSEnabled) continue;
    const std::vector<std::string> names = host.AllNames();
    for (std::size_t i = 0; i < dnsSets.size(); ++i) {
      const std::uint64_t siteID = dnsSetSite[i];
      if (!host.AppliesTo(siteID)) continue;
      static const domain::Site kNoSite{};
      auto s = sites.find(siteID);
      const domain::Site& site = s == sites.end() ? kNoSite : *s->second;
      for (auto& [type, values] : AddressesForSite(host, site, siteID, proxiesBySite)) {
        for (const auto& name : names) {
          RecordPayload p{name, type, values, host.DNSTTLSeconds};
          dnsSets[i].add({kKindRecord, RecordKey(name, type), SharePayload(Encode(p)), host.ID});
        }
      }
    }
  }

  // 5. Every IP group in use goes to every proxy node. A network's entry lists every group
  // that contains it, because the map answers with the longest matching prefix only.
  std::vector<GroupNetworks> placed;
  for (const auto& group : in.ipGroups) {
    if (!groupsInUse.count(group.ID)) continue;
    // A name the maps cannot carry joins no other group's entries (its own object fails).
    const bool placeable = drivers::haproxy_paths::MapText(group.Name);
    placed.push_back({group.Name, placeable ? NetworksOf(group).value_or(std::vector<std::string>{}) : std::vector<std::string>{}});
  }
  const std::vector<std::map<std::string, std::string>> entries = GroupEntries(placed);
  std::size_t placedIndex = 0;
  for (const auto& group : in.ipGroups) {
    if (!groupsInUse.count(group.ID)) continue;
    const std::size_t index = placedIndex++;
    std::vector<domain::BasicAuthUser> opened;
    for (auto user : group.UserList()) {
      if (user.Username.empty()) continue;
      if (box == nullptr) return errs::New("no secret box to open the passwords of ip groups");
      auto plain = box->Open(user.Password);
      VYR_TRY(plain);
      user.Password = std::move(*plain);
      opened.push_back(std::move(user));
    }
    IPGroupPayload p{group.Name, NetworksOf(group), group.AuthTokens(opened), entries[index]};
    DesiredObject o{kKindIPGroup, group.Name, SharePayload(Encode(p)), group.ID};
    for (auto& d : proxySets) d.add(o);
  }

  // 6. Error objects; then every node in the order it is stored: proxy nodes, then DNS nodes.
  const std::vector<DesiredObject> errorObjects = errorPlan.NodeObjects();
  for (auto& d : proxySets)
    for (const auto& o : errorObjects) d.add(o);
  std::vector<domain::NodeDesired>& stores = out.nodes;
  for (std::size_t i = 0; i < proxies.size(); ++i)
    stores.push_back({kNodeKindProxy, proxies[i].ID, &proxySets[proxySetOf[i]]});
  for (std::size_t i = 0; i < dnsNodes.size(); ++i) stores.push_back({kNodeKindDNS, dnsNodes[i].ID, &dnsSets[dnsSetOf[i]]});
  return out;
}

}  // namespace vyr::core::reconcile
