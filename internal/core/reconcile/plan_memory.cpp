/*
 * Holds a planning result that can be updated in place. Each collection maps an object id to its
 * producers, kept sorted by before(); lookups read the last one, while ordering of keys goes by
 * the first. Build fills this from a complete run. Change then takes in new nodes, moves hosts,
 * records and indexes to their new state, takes out the affected hosts, plans them again and
 * reports the keys whose objects differ. Touched carries the old values through these steps, so
 * every edit that is to be reported must call touch() before it alters a producer list.
 */
#include "internal/core/reconcile/plan_memory.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "internal/core/reconcile/names.hpp"
#include "internal/core/reconcile/object_kinds.hpp"

namespace vyr::core::reconcile {

namespace {

using domain::DesiredObject;
using domain::ObjectID;
using domain::ProxyHost;
using storage::repositories::TouchedNode;

// What a node's addresses and place in the plan come from.
auto ProxyFacts(const domain::ProxyNode& n) {
  // std::cref makes the tuple hold references, so comparing copies no strings, but a tuple must
  // not outlive its node. Of FailedOverSince just the presence counts: a new time on a node that
  // was already failed over is no difference.
  return std::make_tuple(n.ID, std::cref(n.Name), n.SiteID, std::cref(n.AdvertisedIPv4), std::cref(n.AdvertisedIPv6),
                         std::cref(n.AdvertisedIPv4Secondary), std::cref(n.AdvertisedIPv6Secondary), n.MaintenanceMode,
                         n.FailedOverSince.has_value());
}
auto DNSFacts(const domain::DNSNode& n) { return std::make_tuple(n.ID, std::cref(n.Name), n.SiteID); }

// Takes `now` by value because it sorts it, leaving the caller's order alone. `planned` is not
// sorted here and must already be ordered by name, then id; otherwise equal node sets would be
// reported as different.
template <typename Node, typename Facts>
bool SameInPlanningOrder(std::vector<Node> now, const std::vector<Node>& planned, Facts facts) {
  if (now.size() != planned.size()) return false;
  std::sort(now.begin(), now.end(), [](const Node& a, const Node& b) {
    // The id breaks ties, so two nodes with the same name get one fixed order and line up with
    // their planned counterparts.
    const int c = a.Name.compare(b.Name);
    return c != 0 ? c < 0 : a.ID < b.ID;
  });
  for (std::size_t i = 0; i < now.size(); ++i)
    if (facts(now[i]) != facts(planned[i])) return false;
  return true;
}

}  // namespace

// back() needs a non-empty list; removeProducers keeps that true by erasing a key together with
// its last producer. The pointer leads into the producer list, so it holds only until that list
// changes.
const DesiredObject* PlanMemory::Collection::find(std::string_view kind, std::string_view key) const {
  auto it = byKey.find(ObjectID(kind, key));
  return it == byKey.end() ? nullptr : &it->second.back().object;
}

// The inputs are moved into the object first, because the lookups and the error plan are built
// from the member and not from the parameter. The stop flag is polled once per recorded host and
// not read after that loop.
std::unique_ptr<PlanMemory> PlanMemory::Build(PlanInputs in, PlanRecording recording, const std::atomic<bool>* stop) {
  auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  std::unique_ptr<PlanMemory> m(new PlanMemory());
  m->in_ = std::move(in);
  m->look_ = std::make_unique<PlanLookups>(m->in_, m->in_.hosts);
  m->errorPlan_ = std::make_unique<ErrorPlan>(m->in_.errorProfiles);
  m->collections_ = CollectionsOf(m->in_);
  const std::size_t proxySets = m->collections_.proxySetSite.size();
  // DNS collections are numbered after the proxy ones. With 2 proxy and 2 DNS collections, DNS
  // collection 1 is sets_[3]; code that turns a DNS index into a place in sets_ must add
  // proxySets.
  m->sets_.resize(proxySets + m->collections_.dnsSetSite.size());
  for (std::size_t i = 0; i < m->in_.proxyNodes.size(); ++i)
    m->nodes_.push_back({kNodeKindProxy, m->in_.proxyNodes[i].ID, m->collections_.proxySetOf[i]});
  for (std::size_t i = 0; i < m->in_.dnsNodes.size(); ++i)
    m->nodes_.push_back({kNodeKindDNS, m->in_.dnsNodes[i].ID, proxySets + m->collections_.dnsSetOf[i]});

  m->hosts_.reserve(m->in_.hosts.size());
  for (auto& host : m->in_.hosts) {
    // The id and the update time are read before the host is moved into the map. The reference
    // taken from emplace stays valid as the map grows, since unordered_map does not move its
    // elements.
    const std::uint64_t id = host.ID;
    m->updateTimes_.insert(host.UpdatedAt);
    const ProxyHost& kept = m->hosts_.emplace(id, std::move(host)).first->second;
    // The names were claimed when the lookups were built.
    m->indexHost(kept, true, false);
  }
  // The elements were moved from in the loop above; from here on hosts_ holds the host records.
  m->in_.hosts.clear();
  for (auto& [id, objects] : recording.hosts) {
    if (stopped()) return nullptr;
    // A recorded host must be among the input hosts, since at() throws on an unknown id. No
    // Touched is passed while building: there is no earlier state to compare with.
    m->remember(m->hosts_.at(id), std::move(objects), nullptr);
  }
  m->placeGroups(recording.ipGroups, nullptr);
  // Must come after the host loop, because remember() is what counts the groups in use. Later
  // changes compare against this set to decide whether the IP-group objects are placed again.
  m->placedGroups_ = m->groupsInUse();
  // Every proxy collection gets all error objects, with host 0 since no host produced them. The
  // list is copied from here and may be moved into the member only afterwards.
  for (std::size_t i = 0; i < proxySets; ++i)
    for (std::size_t k = 0; k < recording.errorObjects.size(); ++k)
      m->addProducer(i, Producer{0, Segment::ErrorObjects, static_cast<std::uint32_t>(k), recording.errorObjects[k]},
                     nullptr);
  m->errorObjects_ = std::move(recording.errorObjects);
  return m;
}

// An empty result and an absent one differ: empty means that nothing was added, absent that the
// nodes cannot be taken in by a change. The proxies may come in any order, as they are matched by
// id.
std::optional<std::vector<domain::ProxyNode>> PlanMemory::AddedProxies(const std::vector<domain::ProxyNode>& proxies,
                                                                       const std::vector<domain::DNSNode>& dns) const {
  if (!SameInPlanningOrder(dns, in_.dnsNodes, [](const auto& n) { return DNSFacts(n); })) return std::nullopt;
  std::unordered_map<std::uint64_t, const domain::ProxyNode*> planned;
  for (const auto& n : in_.proxyNodes) planned.emplace(n.ID, &n);
  std::vector<domain::ProxyNode> added;
  std::size_t kept = 0;
  for (const auto& n : proxies) {
    auto it = planned.find(n.ID);
    if (it == planned.end()) {
      added.push_back(n);
      continue;
    }
    if (ProxyFacts(n) != ProxyFacts(*it->second)) return std::nullopt;
    ++kept;
  }
  // Catches planned nodes that are no longer there. With 1 and 2 planned and 1 and 3 read, node 3
  // lands in `added` but kept is 1 against 2, so the answer is absent.
  if (kept != planned.size()) return std::nullopt;
  return added;
}

bool PlanMemory::SitesPlanAlike(const ChangedRecords<domain::Site>& sites) const {
  // The sites the plan looks up: those of the nodes and their emergency sites.
  std::set<std::uint64_t> used;
  for (const auto& n : in_.proxyNodes) used.insert(n.SiteID);
  for (const auto& n : in_.dnsNodes) used.insert(n.SiteID);
  // The set grows during the loop, so an emergency site met later can bring in its own emergency
  // site too. Extra ids can only make the check stricter.
  for (const auto& site : in_.sites)
    if (used.count(site.ID) && site.EmergencySiteID) used.insert(*site.EmergencySiteID);
  for (std::uint64_t id : sites.gone)
    if (used.count(id)) return false;
  for (const auto& now : sites.now) {
    if (!used.count(now.ID)) continue;
    // look_ still holds the sites as planned, so this must be asked before the changed records are
    // applied. A used site that the lookups do not know counts as a difference.
    auto was = look_->sites.find(now.ID);
    if (was == look_->sites.end() || was->second->FailoverMode != now.FailoverMode ||
        was->second->EmergencySiteID != now.EmergencySiteID)
      return false;
  }
  return true;
}

std::optional<std::vector<TouchedNode>> PlanMemory::Differences(const std::vector<domain::NodeDesired>& nodes) const {
  // Nodes are matched by position: the same kinds and ids in another order also give an absent
  // result.
  if (nodes.size() != nodes_.size()) return std::nullopt;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].nodeKind != nodes_[i].kind || nodes[i].nodeID != nodes_[i].id) return std::nullopt;
  using Keys = std::vector<std::pair<std::string_view, std::string>>;
  // Nodes of one site share their sets on both sides: each pair is compared once.
  std::map<std::pair<std::size_t, const domain::DesiredSet*>, Keys> compared;
  std::vector<TouchedNode> out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Collection& held = sets_[nodes_[i].collection];
    const domain::DesiredSet& wanted = *nodes[i].desired;
    // The key pairs the held collection with the address of the wanted set. Three nodes that share
    // both cost one comparison, and the other two reuse its keys.
    auto [it, fresh] = compared.try_emplace({nodes_[i].collection, &wanted});
    if (fresh) {
      Keys& keys = it->second;
      for (const DesiredObject& o : wanted.objects()) {
        auto h = held.byKey.find(ObjectID(o.kind, o.key));
        const DesiredObject* was = h == held.byKey.end() ? nullptr : &h->second.back().object;
        // Two objects that share one payload text are settled by the pointer; the contents are
        // compared only when the pointers differ.
        const bool same = was != nullptr && was->sourceID == o.sourceID && was->source == o.source &&
                          (was->payload == o.payload || *was->payload == *o.payload);
        if (!same) keys.emplace_back(o.kind, o.key);
      }
      // byKey has no order of its own, so the keys that went are collected apart, sorted by kind
      // and key and put after the changed and new ones. This keeps the result the same from run to
      // run.
      Keys gone;
      for (const auto& [id, producers] : held.byKey) {
        const DesiredObject& was = producers.back().object;
        if (wanted.find(was.kind, was.key) == nullptr) gone.emplace_back(was.kind, was.key);
      }
      std::sort(gone.begin(), gone.end());
      for (auto& k : gone) keys.push_back(std::move(k));
    }
    // The lookup pointer leads into the caller's `nodes`, which must outlive the result. The key
    // list is copied because later nodes may need it again.
    out.push_back({nodes[i].nodeKind, nodes[i].nodeID, &wanted, it->second});
  }
  return out;
}

// Finds the latest update time without visiting every host: it walks the times from the newest and
// lets each excluded host cancel one equal entry. With times 10, 20, 20 and one excluded host at
// 20, the first 20 is cancelled and the second is the answer; with both excluded it is 10. When no
// host remains, `latest` keeps its default.
storage::repositories::HostsStamp PlanMemory::hostsStamp(const std::set<std::uint64_t>& except) const {
  storage::repositories::HostsStamp out;
  std::multiset<domain::Time> skipped;
  for (std::uint64_t id : except)
    if (auto it = hosts_.find(id); it != hosts_.end()) skipped.insert(it->second.UpdatedAt);
  for (auto t = updateTimes_.rbegin(); t != updateTimes_.rend(); ++t) {
    if (auto s = skipped.find(*t); s != skipped.end()) {
      skipped.erase(s);
      continue;
    }
    out.latest = *t;
    break;
  }
  return out;
}

std::size_t PlanMemory::objectCount() const {
  std::size_t n = 0;
  for (const auto& s : sets_) n += s.byKey.size();
  return n;
}

// Segments compare by their declaration order, so host objects come before IP-group objects and
// those before error objects. Comparing producers of two hosts reads both from hosts_, and at()
// throws if one is gone; a removed host's producers must therefore leave the collections before
// anything is inserted beside them.
bool PlanMemory::before(const Producer& a, const Producer& b) const {
  if (a.segment != b.segment) return a.segment < b.segment;
  if (a.segment == Segment::Hosts && a.host != b.host) return PlannedBefore(hosts_.at(a.host), hosts_.at(b.host));
  return a.index < b.index;
}

void PlanMemory::touch(std::size_t collection, const std::string& id, std::string_view kind, std::string_view key,
                       Touched* touched) const {
  if (touched == nullptr) return;
  // Only the first touch of a key records its state. When a host is forgotten and then remembered
  // within one change, the entry keeps the object from before the forgetting, which is what
  // changedKeys compares with.
  auto [it, fresh] = (*touched)[collection].try_emplace(id);
  if (!fresh) return;
  it->second.kind = kind;
  it->second.key = std::string(key);
  const auto& byKey = sets_[collection].byKey;
  if (auto now = byKey.find(id); now != byKey.end()) {
    it->second.payload = now->second.back().object.payload;
    it->second.sourceID = now->second.back().object.sourceID;
    it->second.source = now->second.back().object.source;
  }
}

void PlanMemory::addProducer(std::size_t collection, Producer p, Touched* touched) {
  std::string id = ObjectID(p.object.kind, p.object.key);
  // Has to run before operator[] below: that creates an empty list for a new key, and touch()
  // would then call back() on it.
  touch(collection, id, p.object.kind, p.object.key, touched);
  Producers& list = sets_[collection].byKey[std::move(id)];
  // The binary search relies on the list being sorted by before(). An equal producer goes after
  // those already there and so becomes the later one.
  auto at = std::upper_bound(list.begin(), list.end(), p,
                             [this](const Producer& x, const Producer& y) { return before(x, y); });
  list.insert(at, std::move(p));
}

// Takes out all producers of one source under a key at once. A host that produced the same key
// twice lists it twice in its entry; the second call then finds nothing more to remove, or no key
// at all.
void PlanMemory::removeProducers(std::size_t collection, const std::string& id, Segment segment, std::uint64_t host,
                                 Touched* touched) {
  auto& byKey = sets_[collection].byKey;
  auto it = byKey.find(id);
  if (it == byKey.end()) return;
  // All producers of one id share its kind and key, so the first can name them. This comes before
  // the erasure, while the old object can still be read.
  touch(collection, id, it->second.front().object.kind, it->second.front().object.key, touched);
  std::erase_if(it->second, [&](const Producer& p) { return p.segment == segment && p.host == host; });
  if (it->second.empty()) byKey.erase(it);
}

// The host must not be remembered already: its entry is replaced here, while the producers and
// group counts of an earlier one would stay behind. Change calls forget() first for that reason.
void PlanMemory::remember(const ProxyHost& host, HostObjects objects, Touched* touched) {
  HostEntry entry;
  entry.groups = GroupsUsedBy(host, look_->groups);
  for (std::uint64_t g : entry.groups) groupUses_[g]++;
  auto add = [&](std::size_t collection, const std::vector<DesiredObject>& list) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      // Stored so that forget() can find the producers without searching the collections. The
      // first part is a place in sets_, which addProxies must shift when it inserts a collection.
      entry.keys.emplace_back(collection, ObjectID(list[k].kind, list[k].key));
      addProducer(collection, Producer{host.ID, Segment::Hosts, static_cast<std::uint32_t>(k), list[k]}, touched);
    }
  };
  for (std::size_t i : objects.proxySets) add(i, objects.proxy);
  const std::size_t proxySets = collections_.proxySetSite.size();
  for (const auto& [i, records] : objects.records) add(proxySets + i, records);
  entries_[host.ID] = std::move(entry);
}

void PlanMemory::forget(std::uint64_t host, Touched* touched) {
  auto it = entries_.find(host);
  // A host without an entry, such as a disabled or a new one, has nothing to take out.
  if (it == entries_.end()) return;
  for (const auto& [collection, id] : it->second.keys) removeProducers(collection, id, Segment::Hosts, host, touched);
  // Counts that reach zero are erased, since groupsInUse() takes the mere presence of an id as
  // use. If hosts 4 and 9 use group 2, forgetting 4 leaves a count of 1 and forgetting 9 drops the
  // group.
  for (std::uint64_t g : it->second.groups)
    if (--groupUses_[g] == 0) groupUses_.erase(g);
  entries_.erase(it);
}

// Removal derives the claims and index entries again from the host, so it must be given the same
// host record and the same certificates as the adding call. Otherwise it would look for other
// names and leave the old ones indexed.
void PlanMemory::indexHost(const ProxyHost& host, bool add, bool claims) {
  for (const auto& c : look_->names.ClaimsOf(host, look_->certs)) {
    if (claims) add ? look_->names.Add(c) : look_->names.Remove(c);
    auto& users = nameUsers_[c.key()];
    if (add) users.insert(host.ID);
    else if (users.erase(host.ID) && users.empty()) nameUsers_.erase(c.key());
  }
  // The names above are indexed whether or not the host is enabled; the record indexes below hold
  // enabled hosts only.
  if (!host.Enabled) return;
  auto index = [&](std::unordered_map<std::uint64_t, std::set<std::uint64_t>>& byRecord, std::uint64_t record) {
    if (add) {
      byRecord[record].insert(host.ID);
      return;
    }
    auto it = byRecord.find(record);
    if (it != byRecord.end() && it->second.erase(host.ID) && it->second.empty()) byRecord.erase(it);
  };
  if (host.CertificateID) index(certHosts_, *host.CertificateID);
  // A set, because the host and several of its paths can name the same group. A restrict path
  // without a group is filed under id 0.
  std::set<std::uint64_t> groups;
  if (host.IPGroupID) groups.insert(*host.IPGroupID);
  for (const auto& p : host.Paths)
    if (p.Action == "restrict") groups.insert(p.IPGroupID.value_or(0));
  for (std::uint64_t g : groups) index(groupHosts_, g);
  if (!host.OwnBackend()) index(poolHosts_, *host.PoolID);
}

// Must run before applyRecords: it tells what changed by comparing the new records with the ones
// look_ still holds. A record that look_ does not know counts as changed, and a removed one brings
// in all of its hosts.
std::set<std::uint64_t> PlanMemory::usersOf(const ChangedInputs& inputs) const {
  std::set<std::uint64_t> out;
  auto collect = [&](const std::unordered_map<std::uint64_t, std::set<std::uint64_t>>& byRecord, std::uint64_t id) {
    if (auto it = byRecord.find(id); it != byRecord.end()) out.insert(it->second.begin(), it->second.end());
  };
  // A pool that keeps its name changes its backend alone (see rebuildBackends).
  for (const auto& r : inputs.pools.now)
    if (auto was = look_->pools.find(r.ID); was == look_->pools.end() || was->second->Name != r.Name)
      collect(poolHosts_, r.ID);
  for (std::uint64_t id : inputs.pools.gone) collect(poolHosts_, id);
  // A host's objects hold its certificate's name, state, fingerprint and serial number.
  for (const auto& r : inputs.certificates.now) {
    auto was = look_->certs.find(r.ID);
    if (was == look_->certs.end() || was->second->Name != r.Name || was->second->Status != r.Status ||
        was->second->Fingerprint != r.Fingerprint || was->second->SerialNumber != r.SerialNumber)
      collect(certHosts_, r.ID);
  }
  for (std::uint64_t id : inputs.certificates.gone) collect(certHosts_, id);
  // A host's rate limits and rules hold its group's name and access mode; the networks and
  // users are the IP-group objects' alone.
  for (const auto& r : inputs.ipGroups.now)
    if (auto was = look_->groups.find(r.ID);
        was == look_->groups.end() || was->second->Name != r.Name || was->second->AuthMode != r.AuthMode)
      collect(groupHosts_, r.ID);
  for (std::uint64_t id : inputs.ipGroups.gone) collect(groupHosts_, id);
  return out;
}

// Runs after the new records are applied and plans the backend from all hosts of the pool, because
// its path rules and error profile depend on them together. Only the payload is replaced;
// producers keep their place and source.
errs::Error PlanMemory::rebuildBackends(const ChangedInputs& inputs, const std::set<std::uint64_t>& replanned,
                                        Touched& touched) {
  const std::size_t proxySets = collections_.proxySetSite.size();
  for (const auto& pool : inputs.pools.now) {
    auto on = poolHosts_.find(pool.ID);
    // indexHost drops a pool's entry with its last host, so a set found here is not empty and
    // hosts.front() below exists.
    if (on == poolHosts_.end()) continue;
    // Planned whole already, with its hosts.
    if (std::any_of(on->second.begin(), on->second.end(), [&](std::uint64_t h) { return replanned.count(h); }))
      continue;
    std::vector<ProxyHost> hosts;
    for (std::uint64_t id : on->second) hosts.push_back(hosts_.at(id));
    std::sort(hosts.begin(), hosts.end(), PlannedBefore);
    // Filled by the call but not used: these hosts were not forgotten, so their groups are still
    // counted in groupUses_.
    std::set<std::uint64_t> ruleGroups;
    VYR_ASSIGN_OR_RETURN(PathRulesByBackend rules,
                         PathRulesPerBackend(hosts, look_->pools, look_->names, look_->groups, ruleGroups));
    PlannedBackends backends(hosts, *look_, rules, *errorPlan_);
    VYR_ASSIGN_OR_RETURN(const NamedPayload backend, backends.of(hosts.front()));
    // Every host of the pool produces the same backend object; each keeps its own source id.
    const std::string id = ObjectID(kKindBackend, backend.first);
    for (std::size_t c = 0; c < proxySets; ++c) {
      auto it = sets_[c].byKey.find(id);
      if (it == sets_[c].byKey.end()) continue;
      touch(c, id, kKindBackend, backend.first, &touched);
      for (Producer& p : it->second)
        if (p.segment == Segment::Hosts && on->second.count(p.host)) p.object.payload = backend.second;
    }
  }
  return {};
}

namespace {

template <typename T>
void ApplyChanged(std::vector<T>& records, const ChangedRecords<T>& changed) {
  // Removals come first, so an id that is both in `gone` and in `now` ends up present.
  for (std::uint64_t id : changed.gone) std::erase_if(records, [&](const T& r) { return r.ID == id; });
  for (const T& now : changed.now) {
    auto it = std::find_if(records.begin(), records.end(), [&](const T& r) { return r.ID == now.ID; });
    if (it != records.end()) *it = now;
    else records.push_back(now);
  }
}

}  // namespace

void PlanMemory::applyRecords(const ChangedInputs& inputs) {
  if (inputs.pools.empty() && inputs.certificates.empty() && inputs.ipGroups.empty() && inputs.sites.empty()) return;
  ApplyChanged(in_.pools, inputs.pools);
  ApplyChanged(in_.certificates, inputs.certificates);
  ApplyChanged(in_.ipGroups, inputs.ipGroups);
  ApplyChanged(in_.sites, inputs.sites);
  // The IP-group objects come in the repository's order, by name.
  std::sort(in_.ipGroups.begin(), in_.ipGroups.end(), [](const domain::IPGroup& a, const domain::IPGroup& b) {
    const int c = a.Name.compare(b.Name);
    return c != 0 ? c < 0 : a.ID < b.ID;
  });
  // The lookups were built from in_, whose records were just replaced, erased and sorted into new
  // places. They must be rebuilt before anything reads them.
  look_->Reindex(in_);
}

std::set<std::uint64_t> PlanMemory::addProxies(const std::vector<domain::ProxyNode>& added,
                                               std::set<std::uint64_t>& replan) {
  std::set<std::uint64_t> fresh;
  if (added.empty()) return fresh;
  for (const auto& n : added) {
    fresh.insert(n.ID);
    in_.proxyNodes.push_back(n);
  }
  // Restores the order by name and id that SameInPlanningOrder and the node list count on, as the
  // new nodes were appended at the end.
  std::sort(in_.proxyNodes.begin(), in_.proxyNodes.end(), [](const domain::ProxyNode& a, const domain::ProxyNode& b) {
    const int c = a.Name.compare(b.Name);
    return c != 0 ? c < 0 : a.ID < b.ID;
  });
  // A site without a proxy collection gets a new one after the others: the DNS collections
  // that follow in sets_ move up by one.
  std::vector<std::size_t> newSets;
  for (const auto& n : added) {
    auto& sites = collections_.proxySetSite;
    if (std::find(sites.begin(), sites.end(), n.SiteID) != sites.end()) continue;
    const std::size_t at = sites.size();
    sites.push_back(n.SiteID);
    sets_.insert(sets_.begin() + static_cast<std::ptrdiff_t>(at), Collection{});
    // Remembered places are moved along with the collections. With proxy collections 0 and 1 and a
    // DNS collection 2, a new site takes place 2, the DNS collection becomes 3 and an entry for
    // (2, id) turns into (3, id). Without this, forget() would look in the wrong collection.
    for (auto& [host, entry] : entries_)
      for (auto& key : entry.keys)
        if (key.first >= at) ++key.first;
    newSets.push_back(at);
  }
  const std::size_t proxySets = collections_.proxySetSite.size();
  collections_.proxySetOf.clear();
  for (const auto& n : in_.proxyNodes) {
    const auto& sites = collections_.proxySetSite;
    collections_.proxySetOf.push_back(static_cast<std::size_t>(std::find(sites.begin(), sites.end(), n.SiteID) -
                                                               sites.begin()));
  }
  // dnsSetOf counts within the DNS collections and stays as it is; only the offset proxySets has
  // grown, so the whole list is built again.
  nodes_.clear();
  for (std::size_t i = 0; i < in_.proxyNodes.size(); ++i)
    nodes_.push_back({kNodeKindProxy, in_.proxyNodes[i].ID, collections_.proxySetOf[i]});
  for (std::size_t i = 0; i < in_.dnsNodes.size(); ++i)
    nodes_.push_back({kNodeKindDNS, in_.dnsNodes[i].ID, proxySets + collections_.dnsSetOf[i]});
  look_->Reindex(in_);

  // A new collection starts with the objects that belong to no host; the host objects follow once
  // the hosts in `replan` are planned. Nothing is touched, since nodes just added get every key
  // anyway.
  for (std::size_t at : newSets) {
    for (std::size_t k = 0; k < groupObjects_.size(); ++k)
      addProducer(at, Producer{0, Segment::IPGroups, static_cast<std::uint32_t>(k), groupObjects_[k]}, nullptr);
    for (std::size_t k = 0; k < errorObjects_.size(); ++k)
      addProducer(at, Producer{0, Segment::ErrorObjects, static_cast<std::uint32_t>(k), errorObjects_[k]}, nullptr);
  }
  // The sites whose DNS records the new nodes' addresses can reach: their own, and those
  // that name one of theirs as emergency site.
  std::set<std::uint64_t> nodeSites, newSites, recordSites;
  for (const auto& n : added) nodeSites.insert(n.SiteID);
  for (std::size_t at : newSets) newSites.insert(collections_.proxySetSite[at]);
  for (std::uint64_t site : collections_.dnsSetSite) {
    auto s = look_->sites.find(site);
    const bool emergency = s != look_->sites.end() && s->second->EmergencySiteID &&
                           nodeSites.count(*s->second->EmergencySiteID);
    if (nodeSites.count(site) || emergency) recordSites.insert(site);
  }
  for (const auto& [id, host] : hosts_) {
    if (!host.Enabled) continue;
    // By pointer: clang before 16 cannot capture a structured binding.
    const auto applies = [h = &host](std::uint64_t s) { return h->AppliesTo(s); };
    // A new node on a site that already has a proxy collection just shares it, so hosts are
    // planned again only for a new collection or for DNS records the node's addresses can reach.
    const bool reached = std::any_of(newSites.begin(), newSites.end(), applies) ||
                         (host.DNSEnabled && std::any_of(recordSites.begin(), recordSites.end(), applies));
    if (reached) replan.insert(id);
  }
  return fresh;
}

// Works in a fixed order: note who holds each name, take out the old claims, apply the records,
// make the new claims, then compare holders. Besides giving the ids to plan again, it leaves
// hosts_, the indexes and the records in their new state.
std::set<std::uint64_t> PlanMemory::affectedBy(const std::vector<ChangedHost>& changed, const ChangedInputs& inputs,
                                               const std::set<std::uint64_t>& replan) {
  std::set<std::uint64_t> affected = replan;
  // Hosts that name a changed record claim their names anew under the records as they are now.
  std::set<std::uint64_t> users = usersOf(inputs);
  // Changed hosts are taken out and put back by their own loops below; leaving them here too would
  // remove and add their claims twice.
  for (const auto& c : changed) users.erase(c.id);
  const bool renamesRecords = !inputs.pools.empty() || !inputs.certificates.empty();

  // Names whose keeper may move: every name a changed host claims before or after.
  std::vector<ObjectNames::Claim> claims;
  auto collect = [&](const ProxyHost& host) {
    for (auto& claim : look_->names.ClaimsOf(host, look_->certs)) claims.push_back(std::move(claim));
  };
  for (const auto& c : changed) {
    if (auto it = hosts_.find(c.id); it != hosts_.end()) collect(it->second);
    if (c.now) collect(*c.now);
  }
  std::vector<std::optional<std::uint64_t>> keepers;
  keepers.reserve(claims.size());
  // Asked while the old claims stand, and compared by index after the new ones are made. If hosts
  // 3 and 5 claim a name and 3 is deleted, the holder goes from 3 to 5, so host 5 is planned again
  // although it did not change.
  for (const auto& claim : claims) keepers.push_back(look_->names.Holder(claim));
  // The names the record users claim, before and after: everyone who claims one of them is
  // planned again (a name whose claimants change may change hands).
  std::set<std::string> userNames;
  auto note = [&](const ProxyHost& host) {
    for (const auto& claim : look_->names.ClaimsOf(host, look_->certs)) userNames.insert(claim.key());
  };

  // The claims are taken out under the records they were made under and made again under
  // the records as they are now.
  std::set<std::uint64_t> pools;
  for (const auto& c : changed) {
    affected.insert(c.id);
    if (auto it = hosts_.find(c.id); it != hosts_.end()) {
      // The pool the host leaves is noted from the old record; the one it joins is found further
      // down, from hosts_.
      if (it->second.Enabled && !it->second.OwnBackend()) pools.insert(*it->second.PoolID);
      indexHost(it->second, false, true);
      // Erases through an iterator to drop a single entry. Erasing by value would also drop the
      // times of other hosts updated at the same moment.
      updateTimes_.erase(updateTimes_.find(it->second.UpdatedAt));
      hosts_.erase(it);
    }
  }
  for (std::uint64_t id : users) {
    const ProxyHost& host = hosts_.at(id);
    note(host);
    indexHost(host, false, true);
  }
  applyRecords(inputs);
  for (std::uint64_t id : users) {
    const ProxyHost& host = hosts_.at(id);
    indexHost(host, true, true);
    note(host);
  }
  for (const auto& c : changed) {
    // A deleted host ends here: it is out of hosts_ and the indexes, but its id stays in
    // `affected` so that Change forgets its objects.
    if (!c.now) continue;
    updateTimes_.insert(c.now->UpdatedAt);
    const ProxyHost& now = hosts_.emplace(c.id, *c.now).first->second;
    indexHost(now, true, true);
    if (renamesRecords) note(now);
  }

  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (look_->names.Holder(claims[i]) == keepers[i]) continue;
    if (auto found = nameUsers_.find(claims[i].key()); found != nameUsers_.end())
      affected.insert(found->second.begin(), found->second.end());
  }
  affected.insert(users.begin(), users.end());
  for (const auto& key : userNames)
    if (auto found = nameUsers_.find(key); found != nameUsers_.end())
      affected.insert(found->second.begin(), found->second.end());
  // One backend serves all hosts of a pool: its payload (path rules, error profile) and
  // the host that owns it come from all of them.
  for (std::uint64_t id : affected) {
    auto it = hosts_.find(id);
    if (it != hosts_.end() && it->second.Enabled && !it->second.OwnBackend()) pools.insert(*it->second.PoolID);
  }
  // One pass is enough: a host names a single pool, so the hosts added here bring in no further
  // pool.
  for (std::uint64_t pool : pools)
    if (auto on = poolHosts_.find(pool); on != poolHosts_.end()) affected.insert(on->second.begin(), on->second.end());
  return affected;
}

std::set<std::uint64_t> PlanMemory::groupsInUse() const {
  std::set<std::uint64_t> out;
  for (const auto& [id, uses] : groupUses_) out.insert(id);
  return out;
}

void PlanMemory::placeGroups(const std::vector<DesiredObject>& objects, Touched* touched) {
  groupObjects_ = objects;
  const std::size_t proxySets = collections_.proxySetSite.size();
  // The old objects are found by groupKeys_, so they go before the list is cleared and refilled.
  // An object that comes back unchanged is touched but drops out in changedKeys.
  for (std::size_t i = 0; i < proxySets; ++i)
    for (const auto& id : groupKeys_) removeProducers(i, id, Segment::IPGroups, 0, touched);
  groupKeys_.clear();
  for (std::size_t k = 0; k < objects.size(); ++k) {
    groupKeys_.push_back(ObjectID(objects[k].kind, objects[k].key));
    for (std::size_t i = 0; i < proxySets; ++i)
      addProducer(i, Producer{0, Segment::IPGroups, static_cast<std::uint32_t>(k), objects[k]}, touched);
  }
}

errs::Result<std::vector<TouchedNode>> PlanMemory::Change(const std::vector<ChangedHost>& changed,
                                                          const ChangedInputs& inputs, const crypto::Box* box) {
  std::set<std::uint64_t> replan;
  // Comes first because it may insert collections: Touched is sized from sets_ and indexed by the
  // same numbers, which must not shift afterwards.
  const std::set<std::uint64_t> freshProxies = addProxies(inputs.proxiesAdded, replan);
  Touched touched(sets_.size());
  const std::set<std::uint64_t> affected = affectedBy(changed, inputs, replan);
  // All affected hosts leave before the first is remembered. hosts_ already holds the new records,
  // so producers still listed could be out of order by them, or belong to a deleted host that
  // before() cannot look up.
  for (std::uint64_t id : affected) forget(id, &touched);

  std::vector<ProxyHost> hosts;
  // Deleted and disabled hosts are only forgotten. The rest are sorted into planning order, since
  // the path rules and backends are worked out across the whole list.
  for (std::uint64_t id : affected)
    if (auto it = hosts_.find(id); it != hosts_.end() && it->second.Enabled) hosts.push_back(it->second);
  std::sort(hosts.begin(), hosts.end(), PlannedBefore);
  std::set<std::uint64_t> ruleGroups;  // counted per host below
  VYR_ASSIGN_OR_RETURN(PathRulesByBackend rules,
                       PathRulesPerBackend(hosts, look_->pools, look_->names, look_->groups, ruleGroups));
  PlannedBackends backends(hosts, *look_, rules, *errorPlan_);
  for (const auto& host : hosts) {
    VYR_ASSIGN_OR_RETURN(HostObjects objects, ObjectsOfHost(host, backends, *errorPlan_, *look_, collections_));
    remember(hosts_.at(host.ID), std::move(objects), &touched);
  }
  VYR_TRY(rebuildBackends(inputs, affected, touched));

  // The IP-group objects hold every group in use (each network's entry names all groups that
  // contain it): a changed group in use, or another set in use, places them all again.
  std::set<std::uint64_t> inUse = groupsInUse();
  // With groups 1 and 2 placed, deleting the last host that uses 2 leaves 1 in use and places the
  // objects again. An edit to a group that is neither placed nor in use does not.
  bool regroup = inUse != placedGroups_;
  for (const auto& g : inputs.ipGroups.now) regroup = regroup || placedGroups_.count(g.ID) || inUse.count(g.ID);
  for (std::uint64_t id : inputs.ipGroups.gone) regroup = regroup || placedGroups_.count(id);
  if (regroup) {
    VYR_ASSIGN_OR_RETURN(auto objects, IPGroupObjects(in_.ipGroups, inUse, box));
    placeGroups(objects, &touched);
    placedGroups_ = std::move(inUse);
  }
  return changedKeys(touched, freshProxies);
}

std::vector<std::pair<std::string_view, std::string>> PlanMemory::allKeys(std::size_t collection) const {
  std::vector<const Producers*> all;
  all.reserve(sets_[collection].byKey.size());
  for (const auto& [id, producers] : sets_[collection].byKey) all.push_back(&producers);
  // Keys are ordered by their first producer, although the object itself comes from the last.
  std::sort(all.begin(), all.end(),
            [this](const Producers* a, const Producers* b) { return before(a->front(), b->front()); });
  std::vector<std::pair<std::string_view, std::string>> out;
  out.reserve(all.size());
  for (const Producers* p : all) out.emplace_back(p->front().object.kind, p->front().object.key);
  return out;
}

std::vector<TouchedNode> PlanMemory::changedKeys(Touched& touched, const std::set<std::uint64_t>& freshProxies) const {
  // Per collection the keys whose object changed; new ones in planning order, which is the
  // order a complete run inserts them in.
  std::vector<std::vector<std::pair<std::string_view, std::string>>> keys(sets_.size());
  for (std::size_t c = 0; c < sets_.size(); ++c) {
    std::vector<std::pair<const Producers*, Before*>> changed;
    for (auto& [id, was] : touched[c]) {
      auto it = sets_[c].byKey.find(id);
      const Producers* now = it == sets_[c].byKey.end() ? nullptr : &it->second;
      const DesiredObject* object = now ? &now->back().object : nullptr;
      // Being touched does not mean being changed: most steps take objects out and put them back.
      // A key counts as the same when it had no object before and has none now, or when source,
      // source id and payload text all match.
      const bool same = object == nullptr ? was.payload == nullptr
                                          : was.payload != nullptr && was.sourceID == object->sourceID &&
                                                was.source == object->source &&
                                                (was.payload == object->payload || *was.payload == *object->payload);
      if (!same) changed.emplace_back(now, &was);
    }
    std::sort(changed.begin(), changed.end(), [this](const auto& a, const auto& b) {
      // Keys without an object now have no producer to order them by, so they go last, sorted by
      // kind and key.
      if (a.first == nullptr || b.first == nullptr) {
        if (a.first != b.first) return b.first == nullptr;
        return std::tie(a.second->kind, a.second->key) < std::tie(b.second->kind, b.second->key);
      }
      return before(a.first->front(), b.first->front());
    });
    // Moves the key out of Touched, which is not used again after this.
    for (auto& [now, was] : changed) keys[c].emplace_back(was->kind, std::move(was->key));
  }
  // Every node, also one without a changed key: its unsettled rows still follow the rules.
  std::vector<TouchedNode> out;
  out.reserve(nodes_.size());
  for (const Node& n : nodes_) {
    // A node just added holds no row yet: it gets every object of its collection.
    const bool fresh = n.kind == kNodeKindProxy && freshProxies.count(n.id);
    out.push_back({n.kind, n.id, &sets_[n.collection], fresh ? allKeys(n.collection) : keys[n.collection]});
  }
  return out;
}

}  // namespace vyr::core::reconcile
