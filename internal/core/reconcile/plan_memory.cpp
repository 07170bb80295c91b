#include "internal/core/reconcile/plan_memory.hpp"

#include <algorithm>
#include <tuple>

#include "internal/core/reconcile/names.hpp"

namespace vyr::core::reconcile {

namespace {

using domain::DesiredObject;
using domain::ObjectID;
using domain::ProxyHost;
using storage::repositories::TouchedNode;

// What a node's addresses and place in the plan come from.
auto ProxyFacts(const domain::ProxyNode& n) {
  return std::make_tuple(n.ID, std::cref(n.Name), n.SiteID, std::cref(n.AdvertisedIPv4), std::cref(n.AdvertisedIPv6),
                         std::cref(n.AdvertisedIPv4Secondary), std::cref(n.AdvertisedIPv6Secondary), n.MaintenanceMode,
                         n.FailedOverSince.has_value());
}
auto DNSFacts(const domain::DNSNode& n) { return std::make_tuple(n.ID, std::cref(n.Name), n.SiteID); }

template <typename Node, typename Facts>
bool SameInPlanningOrder(std::vector<Node> now, const std::vector<Node>& planned, Facts facts) {
  if (now.size() != planned.size()) return false;
  std::sort(now.begin(), now.end(), [](const Node& a, const Node& b) {
    const int c = a.Name.compare(b.Name);
    return c != 0 ? c < 0 : a.ID < b.ID;
  });
  for (std::size_t i = 0; i < now.size(); ++i)
    if (facts(now[i]) != facts(planned[i])) return false;
  return true;
}

}  // namespace

const DesiredObject* PlanMemory::Collection::find(std::string_view kind, std::string_view key) const {
  auto it = byKey.find(ObjectID(kind, key));
  return it == byKey.end() ? nullptr : &it->second.back().object;
}

std::unique_ptr<PlanMemory> PlanMemory::Build(PlanInputs in, PlanRecording recording, const std::atomic<bool>* stop) {
  auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  std::unique_ptr<PlanMemory> m(new PlanMemory());
  m->in_ = std::move(in);
  m->look_ = std::make_unique<PlanLookups>(m->in_, m->in_.hosts);
  m->errorPlan_ = std::make_unique<ErrorPlan>(m->in_.errorProfiles);
  m->collections_ = CollectionsOf(m->in_);
  const std::size_t proxySets = m->collections_.proxySetSite.size();
  m->sets_.resize(proxySets + m->collections_.dnsSetSite.size());
  for (std::size_t i = 0; i < m->in_.proxyNodes.size(); ++i)
    m->nodes_.push_back({kNodeKindProxy, m->in_.proxyNodes[i].ID, m->collections_.proxySetOf[i]});
  for (std::size_t i = 0; i < m->in_.dnsNodes.size(); ++i)
    m->nodes_.push_back({kNodeKindDNS, m->in_.dnsNodes[i].ID, proxySets + m->collections_.dnsSetOf[i]});

  m->hosts_.reserve(m->in_.hosts.size());
  for (auto& host : m->in_.hosts) {
    const std::uint64_t id = host.ID;
    m->updateTimes_.insert(host.UpdatedAt);
    const ProxyHost& kept = m->hosts_.emplace(id, std::move(host)).first->second;
    // The names were claimed when the lookups were built.
    m->indexHost(kept, true, false);
  }
  m->in_.hosts.clear();
  for (auto& [id, objects] : recording.hosts) {
    if (stopped()) return nullptr;
    m->remember(m->hosts_.at(id), std::move(objects), nullptr);
  }
  m->placeGroups(recording.ipGroups, nullptr);
  m->placedGroups_ = m->groupsInUse();
  for (std::size_t i = 0; i < proxySets; ++i)
    for (std::size_t k = 0; k < recording.errorObjects.size(); ++k)
      m->addProducer(i, Producer{0, Segment::ErrorObjects, static_cast<std::uint32_t>(k), recording.errorObjects[k]},
                     nullptr);
  return m;
}

bool PlanMemory::SameNodes(const std::vector<domain::ProxyNode>& proxies,
                           const std::vector<domain::DNSNode>& dns) const {
  return SameInPlanningOrder(proxies, in_.proxyNodes, [](const auto& n) { return ProxyFacts(n); }) &&
         SameInPlanningOrder(dns, in_.dnsNodes, [](const auto& n) { return DNSFacts(n); });
}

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

bool PlanMemory::before(const Producer& a, const Producer& b) const {
  if (a.segment != b.segment) return a.segment < b.segment;
  if (a.segment == Segment::Hosts && a.host != b.host) return PlannedBefore(hosts_.at(a.host), hosts_.at(b.host));
  return a.index < b.index;
}

void PlanMemory::touch(std::size_t collection, const std::string& id, std::string_view kind, std::string_view key,
                       Touched* touched) const {
  if (touched == nullptr) return;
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
  touch(collection, id, p.object.kind, p.object.key, touched);
  Producers& list = sets_[collection].byKey[std::move(id)];
  auto at = std::upper_bound(list.begin(), list.end(), p,
                             [this](const Producer& x, const Producer& y) { return before(x, y); });
  list.insert(at, std::move(p));
}

void PlanMemory::removeProducers(std::size_t collection, const std::string& id, Segment segment, std::uint64_t host,
                                 Touched* touched) {
  auto& byKey = sets_[collection].byKey;
  auto it = byKey.find(id);
  if (it == byKey.end()) return;
  touch(collection, id, it->second.front().object.kind, it->second.front().object.key, touched);
  std::erase_if(it->second, [&](const Producer& p) { return p.segment == segment && p.host == host; });
  if (it->second.empty()) byKey.erase(it);
}

void PlanMemory::remember(const ProxyHost& host, HostObjects objects, Touched* touched) {
  HostEntry entry;
  entry.groups = GroupsUsedBy(host, look_->groups);
  for (std::uint64_t g : entry.groups) groupUses_[g]++;
  auto add = [&](std::size_t collection, const std::vector<DesiredObject>& list) {
    for (std::size_t k = 0; k < list.size(); ++k) {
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
  if (it == entries_.end()) return;
  for (const auto& [collection, id] : it->second.keys) removeProducers(collection, id, Segment::Hosts, host, touched);
  for (std::uint64_t g : it->second.groups)
    if (--groupUses_[g] == 0) groupUses_.erase(g);
  entries_.erase(it);
}

void PlanMemory::indexHost(const ProxyHost& host, bool add, bool claims) {
  for (const auto& c : look_->names.ClaimsOf(host, look_->certs)) {
    if (claims) add ? look_->names.Add(c) : look_->names.Remove(c);
    auto& users = nameUsers_[c.key()];
    if (add) users.insert(host.ID);
    else if (users.erase(host.ID) && users.empty()) nameUsers_.erase(c.key());
  }
  if (!host.Enabled || host.OwnBackend()) return;
  auto& onPool = poolHosts_[*host.PoolID];
  if (add) onPool.insert(host.ID);
  else if (onPool.erase(host.ID) && onPool.empty()) poolHosts_.erase(*host.PoolID);
}

std::set<std::uint64_t> PlanMemory::affectedBy(const std::vector<ChangedHost>& changed) {
  std::set<std::uint64_t> affected;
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
  for (const auto& claim : claims) keepers.push_back(look_->names.Holder(claim));

  std::set<std::uint64_t> pools;
  for (const auto& c : changed) {
    affected.insert(c.id);
    if (auto it = hosts_.find(c.id); it != hosts_.end()) {
      if (it->second.Enabled && !it->second.OwnBackend()) pools.insert(*it->second.PoolID);
      indexHost(it->second, false, true);
      updateTimes_.erase(updateTimes_.find(it->second.UpdatedAt));
      hosts_.erase(it);
    }
    if (c.now) {
      updateTimes_.insert(c.now->UpdatedAt);
      const ProxyHost& now = hosts_.emplace(c.id, *c.now).first->second;
      indexHost(now, true, true);
    }
  }
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (look_->names.Holder(claims[i]) == keepers[i]) continue;
    if (auto users = nameUsers_.find(claims[i].key()); users != nameUsers_.end())
      affected.insert(users->second.begin(), users->second.end());
  }
  // One backend serves all hosts of a pool: its payload (path rules, error profile) and
  // the host that owns it come from all of them.
  for (std::uint64_t id : affected) {
    auto it = hosts_.find(id);
    if (it != hosts_.end() && it->second.Enabled && !it->second.OwnBackend()) pools.insert(*it->second.PoolID);
  }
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
  const std::size_t proxySets = collections_.proxySetSite.size();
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
                                                          const crypto::Box* box) {
  Touched touched(sets_.size());
  const std::set<std::uint64_t> affected = affectedBy(changed);
  for (std::uint64_t id : affected) forget(id, &touched);

  std::vector<ProxyHost> hosts;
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

  if (std::set<std::uint64_t> inUse = groupsInUse(); inUse != placedGroups_) {
    VYR_ASSIGN_OR_RETURN(auto objects, IPGroupObjects(in_.ipGroups, inUse, box));
    placeGroups(objects, &touched);
    placedGroups_ = std::move(inUse);
  }
  return changedKeys(touched);
}

std::vector<TouchedNode> PlanMemory::changedKeys(Touched& touched) const {
  // Per collection the keys whose object changed; new ones in planning order, which is the
  // order a complete run inserts them in.
  std::vector<std::vector<std::pair<std::string_view, std::string>>> keys(sets_.size());
  for (std::size_t c = 0; c < sets_.size(); ++c) {
    std::vector<std::pair<const Producers*, Before*>> changed;
    for (auto& [id, was] : touched[c]) {
      auto it = sets_[c].byKey.find(id);
      const Producers* now = it == sets_[c].byKey.end() ? nullptr : &it->second;
      const DesiredObject* object = now ? &now->back().object : nullptr;
      const bool same = object == nullptr ? was.payload == nullptr
                                          : was.payload != nullptr && was.sourceID == object->sourceID &&
                                                was.source == object->source &&
                                                (was.payload == object->payload || *was.payload == *object->payload);
      if (!same) changed.emplace_back(now, &was);
    }
    std::sort(changed.begin(), changed.end(), [this](const auto& a, const auto& b) {
      if (a.first == nullptr || b.first == nullptr) {
        if (a.first != b.first) return b.first == nullptr;
        return std::tie(a.second->kind, a.second->key) < std::tie(b.second->kind, b.second->key);
      }
      return before(a.first->front(), b.first->front());
    });
    for (auto& [now, was] : changed) keys[c].emplace_back(was->kind, std::move(was->key));
  }
  // Every node, also one without a changed key: its unsettled rows still follow the rules.
  std::vector<TouchedNode> out;
  out.reserve(nodes_.size());
  for (const Node& n : nodes_) out.push_back({n.kind, n.id, &sets_[n.collection], keys[n.collection]});
  return out;
}

}  // namespace vyr::core::reconcile
