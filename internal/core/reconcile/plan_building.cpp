/*
 * Turns hosts, pools, certificates and IP groups into the named, encoded objects that proxy and
 * DNS nodes should hold. PlanLookups indexes the records first, and PlannedBackends counts how
 * often each set of path rules will be needed. ObjectsOfHost then takes one enabled host at a
 * time, gets its backend, and adds routes, certificates, limits, bind and DNS records for the site
 * collections it applies to. IP groups are built apart from the hosts, by IPGroupObjects. The
 * lookups hold pointers into the input records, so those must outlive them and stay in place.
 */
#include "internal/core/reconcile/plan_building.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "internal/core/reconcile/ipgroup_map.hpp"
#include "internal/core/reconcile/names.hpp"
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
using domain::ProxyHost;
using domain::ProxyNode;
using domain::SharePayload;

// One hour, given to WebSocket and SSE hosts that set no tunnel timeout of their own.
constexpr std::int64_t kStreamTunnelTimeoutMs = 3600000;

// The map points into `records`, so any change that moves the elements leaves it dangling. Of two
// records with the same id, the later one wins.
template <typename T>
std::unordered_map<std::uint64_t, const T*> ByID(const std::vector<T>& records) {
  std::unordered_map<std::uint64_t, const T*> out;
  out.reserve(records.size());
  for (const auto& r : records) out[r.ID] = &r;
  return out;
}

// Proxies keep their input order within a site, and a site without proxies has no entry.
ProxiesBySite ProxiesBySiteOf(const std::vector<ProxyNode>& proxies) {
  ProxiesBySite out;
  for (const auto& n : proxies) out[n.SiteID].push_back(&n);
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
  // A health check without a URI does not become an HTTP check.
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

// Builds a backend with a single server at full weight 100. Path rules and error files are still
// missing here; `finish` adds them by the backend's name.
BackendPayload OwnBackend(const ProxyHost& host, const ObjectNames& names) {
  BackendPayload b;
  b.Name = names.HostBackend(host);
  b.Balance = "roundrobin";
  b.Server.push_back({std::string(kTargetServerName), host.TargetAddress, host.TargetPort, 100, false, "ready", 0});
  b.Protocol = host.BackendProtocol;
  b.TLSMode = host.BackendTLSMode;
  // The file name comes from the same call that names the pinned CA object in AddCertificates, so
  // the backend points to the file that object describes.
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
  // A timeout set on the host wins, as only 0 is replaced. The test must follow CopyOptions, which
  // overwrites the backend's options.
  if ((host.WebSocket || host.SSE) && b.TimeoutTunnelMs == 0) b.TimeoutTunnelMs = kStreamTunnelTimeoutMs;
  return b;
}

// The stored network list; absent when it does not read as a list of texts.
std::optional<std::vector<std::string>> NetworksOf(const domain::IPGroup& group) {
  auto parsed = json::Parse(group.CIDRs);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *parsed) {
    // One entry that is not a text makes the whole list unreadable, rather than dropping just that
    // entry. An empty array is readable and gives a present, empty list.
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The letters are added in a fixed order so that equal settings give equal text: HTTPS redirect
// with security headers is "fs", never "sf".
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
    // The next free index is offered for each node but taken only for a new site. Nodes of sites
    // 5, 7, 5 give the indexes 0, 1, 0 and leave 5, 7 in `siteOfSet`.
    auto [it, fresh] = setOfSite.try_emplace(n.SiteID, siteOfSet.size());
    if (fresh) siteOfSet.push_back(n.SiteID);
    out.push_back(it->second);
  }
  return out;
}

// How many backends each name's path rules serve (one per own-target host, one per pool).
std::unordered_map<std::string, std::size_t> RuleUses(const std::vector<ProxyHost>& hosts, const PlanLookups& look,
                                                      const PathRulesByBackend& rules) {
  std::unordered_map<std::string, std::size_t> uses;
  std::set<std::uint64_t> poolsSeen;
  for (const auto& host : hosts) {
    // Disabled hosts must be dropped before the pool is marked as seen, or a disabled first host
    // would keep its pool from being counted. Three enabled hosts on one pool count once, because
    // `of` builds that backend once.
    if (!host.Enabled || (!host.OwnBackend() && !poolsSeen.insert(*host.PoolID).second)) continue;
    if (auto name = BackendNameFor(host, look.pools, look.names); name && rules.count(*name)) uses[*name]++;
  }
  return uses;
}

// The IP group a host's rate limits name, as the node's maps carry it.
struct HostGroup {
  std::string name;
  std::string mode;
};

errs::Result<HostGroup> GroupOf(const ProxyHost& host, const IPGroupIndex& groups) {
  HostGroup out;
  // Without a group both texts stay empty, which is not an error; a group id that is not found is
  // one.
  if (!host.IPGroupID) return out;
  auto g = groups.find(*host.IPGroupID);
  if (g == groups.end()) return errs::Newf("host {} binds an ip group that does not exist", host.Hostname);
  out.name = g->second->Name;
  out.mode = g->second->AuthMode;
  // A stored name the node's maps cannot carry stays off the node (its ipgroup object
  // fails with the reason); the host names a group no source or credential belongs to.
  if (!drivers::haproxy_paths::MapText(out.name)) out.name = std::string(kUnplacedGroup);
  return out;
}

// A certificate that is missing or not active is skipped without an error, so the host's other
// objects are still planned.
void AddCertificates(const ProxyHost& host, const PlanLookups& look, std::vector<DesiredObject>& objects) {
  if (host.CertificateID) {
    auto c = look.certs.find(*host.CertificateID);
    if (c != look.certs.end() && c->second->Status == "active") {
      CertPayload p{look.names.CertificateFile(*c->second), c->second->ID, c->second->Fingerprint,
                    c->second->SerialNumber, ""};
      objects.push_back({kKindCert, p.Name, SharePayload(Encode(p)), host.ID});
    }
  }
  // The PEM travels inside the payload with certificate id 0, unlike the certificate above, which
  // is carried by id and fingerprint only.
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
  // Any one of these settings needs a map entry. A host with no limit but HSTS on still gets one,
  // with limit 0 and flags "h".
  const bool rateLimited = host.IPGroupID || host.RateLimitPer10s > 0 || !flags.empty() || !errorRef.empty();
  const std::vector<std::string> routeKeys = host.RouteKeys();
  objects.clear();
  // Hosts on one pool each add this object with the same key and payload; only the host id
  // differs.
  objects.push_back({kKindBackend, backend.first, backend.second, host.ID});
  for (const auto& rk : routeKeys)
    objects.push_back({kKindRoute, rk, SharePayload(Encode(RoutePayload{rk, backend.first})), host.ID});
  AddCertificates(host, look, objects);
  if (rateLimited) {
    // The maps are keyed by route, so each route key needs its own entry with the same settings.
    for (const auto& rk : routeKeys) {
      RateLimitPayload p{rk, host.RateLimitPer10s, group.name, flags, group.mode, errorRef};
      objects.push_back({kKindRateLimit, rk, SharePayload(Encode(p)), host.ID});
    }
  }
  // Apart from the port the payload is constant, so hosts sharing a custom port produce the same
  // key and the same text.
  if (host.CustomPort > 0) {
    BindPayload p{host.CustomPort, true, std::string(kCertificateDir), "h2,http/1.1"};
    objects.push_back({kKindBind, std::to_string(host.CustomPort), SharePayload(Encode(p)), host.ID});
  }
}

// Works per DNS collection because the addresses depend on the site. Each address type is combined
// with each host name: two names with both A and AAAA addresses give four records.
void AddRecords(const ProxyHost& host, const PlanLookups& look, const NodeCollections& collections, HostObjects& out) {
  const std::vector<std::string> hostNames = host.AllNames();
  for (std::size_t i = 0; i < collections.dnsSetSite.size(); ++i) {
    const std::uint64_t siteID = collections.dnsSetSite[i];
    if (!host.AppliesTo(siteID)) continue;
    // An unknown site is treated as one with empty fields instead of ending the run. The object is
    // static so that the reference bound to it stays valid.
    static const domain::Site kNoSite{};
    auto s = look.sites.find(siteID);
    const domain::Site& site = s == look.sites.end() ? kNoSite : *s->second;
    std::vector<DesiredObject> records;
    for (auto& [type, values] : AddressesForSite(host, site, siteID, look.proxiesBySite)) {
      for (const auto& name : hostNames) {
        RecordPayload p{name, type, values, host.DNSTTLSeconds};
        records.push_back({kKindRecord, RecordKey(name, type), SharePayload(Encode(p)), host.ID});
      }
    }
    // A collection without addresses gets no entry, so `i` must be kept with the records;
    // positions in `out.records` are not collection indexes.
    if (!records.empty()) out.records.emplace_back(i, std::move(records));
  }
}

// Per IP group in use, in the order of `groups`, its networks as the shared entries see them.
std::vector<GroupNetworks> PlacedNetworks(const std::vector<domain::IPGroup>& groups,
                                          const std::set<std::uint64_t>& inUse) {
  std::vector<GroupNetworks> placed;
  for (const auto& group : groups) {
    if (!inUse.count(group.ID)) continue;
    // A name the maps cannot carry joins no other group's entries (its own object fails).
    const bool placeable = drivers::haproxy_paths::MapText(group.Name);
    // A group that cannot be placed still takes a slot, with no networks. IPGroupObjects finds a
    // group's entries by position, and leaving the slot out would shift those of the groups after
    // it.
    placed.push_back({group.Name,
                      placeable ? NetworksOf(group).value_or(std::vector<std::string>{}) : std::vector<std::string>{}});
  }
  return placed;
}

errs::Result<std::vector<domain::BasicAuthUser>> OpenedUsers(const domain::IPGroup& group, const crypto::Box* box) {
  std::vector<domain::BasicAuthUser> opened;
  // Each user is taken as a copy, so the opened password lands only in the returned list and not
  // in the group.
  for (auto user : group.UserList()) {
    if (user.Username.empty()) continue;
    // The box is needed only once a user with a name turns up, so groups without credentials work
    // without one.
    if (box == nullptr) return errs::New("no secret box to open the passwords of ip groups");
    auto plain = box->Open(user.Password);
    VYR_TRY(plain);
    user.Password = std::move(*plain);
    opened.push_back(std::move(user));
  }
  return opened;
}

}  // namespace

// The id breaks ties between equal host names, which keeps the order the same from run to run. A
// host compared with itself gives false, as sorting requires.
bool PlannedBefore(const ProxyHost& a, const ProxyHost& b) {
  const int c = a.Hostname.compare(b.Hostname);
  return c != 0 ? c < 0 : a.ID < b.ID;
}

PoolNames PoolNamesOf(const std::vector<domain::BackendPool>& pools) {
  PoolNames out;
  for (const auto& p : pools) out[p.ID] = p.Name;
  return out;
}

// Members are initialised in the order the struct declares them, and `names` reads `certs`, so
// `certs` must stay declared before it.
PlanLookups::PlanLookups(const PlanInputs& in, const std::vector<ProxyHost>& hosts)
    : pools(ByID(in.pools)),
      sites(ByID(in.sites)),
      certs(ByID(in.certificates)),
      groups(ByID(in.ipGroups)),
      names(hosts, PoolNamesOf(in.pools), certs),
      proxiesBySite(ProxiesBySiteOf(in.proxyNodes)) {}

void PlanLookups::Reindex(const PlanInputs& in) {
  pools = ByID(in.pools);
  sites = ByID(in.sites);
  certs = ByID(in.certificates);
  groups = ByID(in.ipGroups);
  names.SetPools(PoolNamesOf(in.pools));
  proxiesBySite = ProxiesBySiteOf(in.proxyNodes);
}

// The uses are counted from the same hosts and rules that `of` later works through; a count that
// is too low would let `finish` give the rules away while another backend still needs them.
PlannedBackends::PlannedBackends(const std::vector<ProxyHost>& hosts, const PlanLookups& look,
                                 PathRulesByBackend& rules, const ErrorPlan& errorPlan)
    : look_(look),
      rules_(rules),
      errorPlan_(errorPlan),
      profiles_(errorPlan.BackendProfiles(hosts, look.pools, look.names)),
      ruleUses_(RuleUses(hosts, look, rules)) {}

// A pool's backend is finished on first request and then served from the cache. An own-target
// backend is not cached and uses up one counted use per call, so ask only once for each such host.
errs::Result<NamedPayload> PlannedBackends::of(const ProxyHost& host) {
  if (host.OwnBackend()) return finish(OwnBackend(host, look_.names));
  auto it = pools_.find(*host.PoolID);
  if (it == pools_.end()) {
    auto pool = look_.pools.find(*host.PoolID);
    if (pool == look_.pools.end()) return errs::Newf("host {} points to a pool that does not exist", host.Hostname);
    it = pools_.emplace(*host.PoolID, finish(PoolBackend(*pool->second, look_.names))).first;
  }
  return it->second;
}

NamedPayload PlannedBackends::finish(BackendPayload b) {
  if (auto it = rules_.find(b.Name); it != rules_.end()) {
    // The last backend the rules serve takes them instead of a copy.
    if (--ruleUses_[b.Name] == 0) b.PathRules = std::move(it->second);
    else b.PathRules = it->second;
  }
  // This must follow the path rules, since the internal pages are put into them. The backend holds
  // its own list by now, so the change does not reach rules that another backend still has to
  // copy.
  if (auto it = profiles_.find(b.Name); it != profiles_.end()) {
    b.ErrorFiles = errorPlan_.BackendFiles(it->second);
    errorPlan_.WithInternalPages(b.PathRules, it->second);
  }
  std::string name = b.Name;
  return std::make_pair(std::move(name), SharePayload(Encode(b)));
}

NodeCollections CollectionsOf(const PlanInputs& in) {
  NodeCollections c;
  c.proxySetOf = CollectionPerSite(in.proxyNodes, c.proxySetSite);
  c.dnsSetOf = CollectionPerSite(in.dnsNodes, c.dnsSetSite);
  return c;
}

// Ids not found in `groups` are left out here without an error. The set removes duplicates when a
// host and its rules name the same group.
std::set<std::uint64_t> GroupsUsedBy(const ProxyHost& host, const IPGroupIndex& groups) {
  std::set<std::uint64_t> used;
  if (host.IPGroupID && groups.count(*host.IPGroupID)) used.insert(*host.IPGroupID);
  for (const auto& p : host.Paths)
    if (p.Action == "restrict" && groups.count(p.IPGroupID.value_or(0))) used.insert(*p.IPGroupID);
  return used;
}

// The host must be enabled, as RuleUses counts no others. A missing pool is reported before a
// missing IP group, because the backend is asked for first.
errs::Result<HostObjects> ObjectsOfHost(const ProxyHost& host, PlannedBackends& backends, const ErrorPlan& errorPlan,
                                        const PlanLookups& look, const NodeCollections& collections) {
  HostObjects out;
  VYR_ASSIGN_OR_RETURN(const NamedPayload backend, backends.of(host));
  const std::string ref = errorPlan.MapRef(errorPlan.ProfileOf(host));
  VYR_ASSIGN_OR_RETURN(const HostGroup group, GroupOf(host, look.groups));
  ProxyObjectsOf(host, backend, group, ref, look, out.proxy);
  // Stores collection indexes and not site ids, so the one object list can be shared by the
  // collections the host applies to.
  for (std::size_t i = 0; i < collections.proxySetSite.size(); ++i)
    if (host.AppliesTo(collections.proxySetSite[i])) out.proxySets.push_back(i);
  if (host.DNSEnabled) AddRecords(host, look, collections, out);
  return out;
}

errs::Result<std::vector<DesiredObject>> IPGroupObjects(const std::vector<domain::IPGroup>& groups,
                                                        const std::set<std::uint64_t>& inUse, const crypto::Box* box) {
  // A network's entry lists every group that contains it, because the map answers with the
  // longest matching prefix only.
  const std::vector<std::map<std::string, std::string>> entries = GroupEntries(PlacedNetworks(groups, inUse));
  std::vector<DesiredObject> out;
  std::size_t placedIndex = 0;
  for (const auto& group : groups) {
    if (!inUse.count(group.ID)) continue;
    // Counts only groups in use, matching the slots PlacedNetworks made with the same test. With
    // groups A, B, C and B unused, C reads slot 1.
    const std::size_t index = placedIndex++;
    VYR_ASSIGN_OR_RETURN(auto opened, OpenedUsers(group, box));
    // The networks are read again, this time keeping the unreadable state: the payload carries an
    // absent list where the shared entries simply saw no networks.
    IPGroupPayload p{group.Name, NetworksOf(group), group.AuthTokens(opened), entries[index]};
    out.push_back({kKindIPGroup, group.Name, SharePayload(Encode(p)), group.ID, domain::Source::IPGroup});
  }
  return out;
}

}  // namespace vyr::core::reconcile
