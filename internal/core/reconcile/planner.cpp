#include "internal/core/reconcile/planner.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/reconcile/names.hpp"
#include "internal/storage/database.hpp"

namespace vyr::core::reconcile {

namespace {

using domain::DesiredObject;
using domain::DesiredSet;
using domain::ProxyHost;
using domain::ProxyNode;

template <typename T>
errs::Result<std::vector<T>> ReadAll(repos::NamedRepository<T>* repo) {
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

void SortInPlanningOrder(PlanInputs& in) {
  // A fixed order whatever the repositories leave open: by name, then id.
  std::sort(in.hosts.begin(), in.hosts.end(), PlannedBefore);
  SortByNameThenID(in.proxyNodes, [](const ProxyNode& n) -> const std::string& { return n.Name; });
  SortByNameThenID(in.dnsNodes, [](const domain::DNSNode& n) -> const std::string& { return n.Name; });
}

}  // namespace

std::vector<std::string> SharedInputTables() {
  return {"backend_pools",  "backend_pool_members", "sites", "certificates", "ip_groups",
          "error_profiles", "security_profiles"};
}

namespace {

// The tables of SharedInputTables() whose rows carry their change time; a pool's members are
// written with their pool, which takes a new time.
constexpr std::string_view kPoolTable = "backend_pools";
constexpr std::string_view kCertificateTable = "certificates";
constexpr std::string_view kIPGroupTable = "ip_groups";
constexpr std::string_view kSiteTable = "sites";
// A change of these needs a complete run.
constexpr std::string_view kProfileTables[] = {"error_profiles", "security_profiles"};

std::vector<std::string_view> VersionedTables() {
  return {kPoolTable, kCertificateTable, kIPGroupTable, kSiteTable, kProfileTables[0], kProfileTables[1]};
}

// The rows of `now` that are new or written since `was`, and those gone.
struct VersionDiff {
  std::vector<std::uint64_t> written;
  std::vector<std::uint64_t> gone;
};

VersionDiff Diff(const repos::RecordVersions& was, const repos::RecordVersions& now) {
  VersionDiff d;
  for (const auto& [id, at] : now)
    if (auto it = was.find(id); it == was.end() || it->second != at) d.written.push_back(id);
  for (const auto& [id, at] : was)
    if (!now.count(id)) d.gone.push_back(id);
  return d;
}

// Reads the written records of one kind; false when one cannot be read.
template <typename T, typename Find>
bool ReadWritten(const VersionDiff& d, Find find, ChangedRecords<T>& out) {
  out.gone = d.gone;
  for (std::uint64_t id : d.written) {
    auto r = find(id);
    if (r) out.now.push_back(std::move(*r));
    else if (errs::Is(r.error(), storage::ErrNotFound())) out.gone.push_back(id);
    else return false;
  }
  return true;
}

}  // namespace

struct StatePlanner::Run {
  bool done = false;
  bool complete = false;          // a caller asked for a complete run
  std::set<std::uint64_t> hosts;  // what the other callers changed
  // Hosts as their one caller read them back after the write; a host named by a second caller
  // is read afresh instead, as the newer of two records cannot be told here.
  std::map<std::uint64_t, ProxyHost> given;
  errs::Error err;
};

StatePlanner::StatePlanner(PlannerDeps deps) : deps_(std::move(deps)), worker_([this] { work(); }) {}

StatePlanner::~StatePlanner() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stopBuild_.store(true);
    cv_.notify_all();
  }
  worker_.join();
}

errs::Error StatePlanner::Plan() { return join(true, {}, nullptr); }

errs::Error StatePlanner::PlanHosts(const std::vector<std::uint64_t>& hostIDs) { return join(false, hostIDs, nullptr); }

errs::Error StatePlanner::PlanStoredHost(const ProxyHost& host) { return join(false, {host.ID}, &host); }

errs::Error StatePlanner::PlanChanges() { return join(false, {}, nullptr); }

errs::Error StatePlanner::join(bool complete, const std::vector<std::uint64_t>& hostIDs, const ProxyHost* stored) {
  std::unique_lock lock(mu_);
  // Join the run that has not started yet; it starts after this caller arrived.
  if (!next_) next_ = std::make_shared<Run>();
  std::shared_ptr<Run> mine = next_;
  mine->complete = mine->complete || complete;
  for (std::uint64_t id : hostIDs) {
    const bool first = mine->hosts.insert(id).second;
    if (!first) mine->given.erase(id);
    else if (stored && stored->ID == id) mine->given.emplace(id, *stored);
  }
  cv_.notify_all();
  cv_.wait(lock, [&] { return mine->done; });
  return mine->err;
}

void StatePlanner::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || next_ != nullptr; });
    if (stopping_) {
      // Nobody may still wait at shut-down, but a caller that does gets an answer.
      if (next_) {
        next_->err = errs::New("planning failed: the planner is shutting down");
        next_->done = true;
        next_.reset();
        cv_.notify_all();
      }
      return;
    }
    std::shared_ptr<Run> run = std::move(next_);
    next_.reset();
    lock.unlock();
    const std::uint64_t completeBefore = completeRuns();
    errs::Error err;
    try {
      err = planOnce(*run);
    } catch (const std::exception& e) {
      // A run that throws must still hand over to the callers waiting for the next one.
      forget();
      toRemember_.reset();
      err = errs::New(std::string("planning failed: ") + e.what());
    }
    lock.lock();
    run->err = std::move(err);
    run->done = true;
    cv_.notify_all();
    if (completeRuns() == completeBefore) continue;
    // Built also when a complete run is asked for meanwhile: that run reads back only the
    // rows that differ from this memory.
    const bool wanted = toRemember_ && !stopping_;
    lock.unlock();
    if (wanted) buildMemory();
    toRemember_.reset();
    // What the complete run and the build freed goes back to the system before the next run.
    ::malloc_trim(0);
    lock.lock();
  }
}

void StatePlanner::buildMemory() {
  try {
    memory_ = PlanMemory::Build(std::move(toRemember_->first), std::move(toRemember_->second), &stopBuild_);
  } catch (const std::exception&) {
    memory_.reset();  // the next run about hosts is then a complete one
  }
  remembers_.store(memory_ != nullptr, std::memory_order_release);
}

void StatePlanner::forget() {
  memory_.reset();
  remembers_.store(false, std::memory_order_release);
}

errs::Error StatePlanner::planOnce(Run& run) {
  if (!run.complete && memory_) {
    auto stored = planChanged(run);
    if (!stored) {
      forget();
      return stored.error();
    }
    if (*stored) return {};
  }
  return planComplete();
}

errs::Error StatePlanner::planComplete() {
  // The last run's memory tells which rows can differ from the plan, while no row was removed
  // behind its back; without it every row is read.
  std::unique_ptr<PlanMemory> previous = std::move(memory_);
  remembers_.store(false, std::memory_order_release);
  if (previous && deps_.objects->RemovalsOutsidePlans() != memoryRemovals_) previous.reset();
  completeRuns_.fetch_add(1, std::memory_order_relaxed);
  // Taken before the read: a change after it shows as a newer count.
  const std::uint64_t generation = deps_.sharedInputs ? deps_.sharedInputs->generation() : 0;
  const std::uint64_t removals = deps_.objects->RemovalsOutsidePlans();
  // Read before the records: a record written meanwhile shows as changed, at worst once too often.
  std::map<std::string, repos::RecordVersions> versions;
  if (deps_.sharedInputs && deps_.versions) {
    for (std::string_view table : VersionedTables()) {
      auto v = deps_.versions->Versions(table);
      if (!v) {
        versions.clear();
        break;
      }
      versions.emplace(std::string(table), std::move(*v));
    }
  }
  // The records stay until the store is done: releasing megabytes of them just before it can
  // make the allocator return that memory and fault it in again, slowing a large plan.
  auto inputs = ReadInputs(deps_);
  VYR_TRY(inputs);
  PlanRecording recording;
  auto desired = ComputeDesired(*inputs, deps_.box, deps_.sharedInputs ? &recording : nullptr);
  VYR_TRY(desired);
  std::optional<std::vector<repos::TouchedNode>> differences;
  if (previous) differences = previous->Differences(desired->nodes);
  VYR_TRY(differences ? deps_.objects->StoreTouched(*differences) : deps_.objects->StoreDesired(desired->nodes));
  previous.reset();
  if (deps_.sharedInputs) {
    toRemember_.emplace(std::move(*inputs), std::move(recording));
    memoryGeneration_ = generation;
    memoryRemovals_ = removals;
    memoryVersions_ = std::move(versions);
  }
  return {};
}

bool StatePlanner::readChangedInputs(ChangedInputs& out, std::map<std::string, repos::RecordVersions>& versions) {
  if (!deps_.versions || memoryVersions_.empty() || !deps_.sites || !deps_.certificates || !deps_.ipGroups)
    return false;
  for (std::string_view table : VersionedTables()) {
    auto v = deps_.versions->Versions(table);
    if (!v) return false;
    versions.emplace(std::string(table), std::move(*v));
  }
  auto diff = [&](std::string_view table) {
    return Diff(memoryVersions_.at(std::string(table)), versions.at(std::string(table)));
  };
  for (std::string_view table : kProfileTables) {
    const VersionDiff d = diff(table);
    if (!d.written.empty() || !d.gone.empty()) return false;
  }
  // Each record is read after its version: it is at least as new as the version kept.
  return ReadWritten(
             diff(kPoolTable), [&](std::uint64_t id) { return deps_.pools->FindByID(id); }, out.pools) &&
         ReadWritten(
             diff(kCertificateTable), [&](std::uint64_t id) { return deps_.certificates->FindByID(id); },
             out.certificates) &&
         ReadWritten(
             diff(kIPGroupTable), [&](std::uint64_t id) { return deps_.ipGroups->FindByID(id); }, out.ipGroups) &&
         ReadWritten(
             diff(kSiteTable), [&](std::uint64_t id) { return deps_.sites->FindByID(id); }, out.sites) &&
         memory_->SitesPlanAlike(out.sites);
}

errs::Result<bool> StatePlanner::planChanged(Run& run) {
  const std::set<std::uint64_t>& hostIDs = run.hosts;
  // Records other than hosts are planned from the memory when their change is one it can
  // follow; nodes that want other things than new proxy nodes need a complete run.
  ChangedInputs inputs;
  const std::uint64_t generation = deps_.sharedInputs->generation();
  std::map<std::string, repos::RecordVersions> versions;
  const bool recordsMoved = generation != memoryGeneration_;
  if (recordsMoved && !readChangedInputs(inputs, versions)) return false;
  auto proxies = deps_.proxyNodes->FindAll();
  auto dns = deps_.dnsNodes->FindAll();
  if (!proxies || !dns) return false;
  auto added = memory_->AddedProxies(*proxies, *dns);
  if (!added) return false;
  inputs.proxiesAdded = std::move(*added);
  // Rows marked deleting or removed outside a plan (a node's cleanup, say) may be rows the
  // memory counts as stored.
  if (deps_.objects->RemovalsOutsidePlans() != memoryRemovals_) return false;
  // A host changed without the planner being told (the command-line tools write the database
  // directly) shows in the stamp of the hosts this run was not told about.
  const std::vector<std::uint64_t> told(hostIDs.begin(), hostIDs.end());
  auto stamp = deps_.hosts->Stamp(told);
  if (!stamp || memory_->hostsStamp(hostIDs) != *stamp) return false;
  std::vector<ChangedHost> changed;
  for (std::uint64_t id : hostIDs) {
    if (auto it = run.given.find(id); it != run.given.end()) {
      changed.push_back({id, std::move(it->second)});
      continue;
    }
    auto host = deps_.hosts->FindByID(id);
    if (host) changed.push_back({id, std::move(*host)});
    else if (errs::Is(host.error(), storage::ErrNotFound())) changed.push_back({id, std::nullopt});
    else return false;
  }
  // A computing failure (a missing pool, say) is left to the complete run, which reports it
  // with the whole fleet's texts.
  auto touched = memory_->Change(changed, inputs, deps_.box);
  if (!touched) {
    forget();  // spent half-way: it no longer tells what the rows hold
    return false;
  }
  if (recordsMoved) {
    memoryGeneration_ = generation;
    memoryVersions_ = std::move(versions);
  }
  VYR_TRY(deps_.objects->StoreTouched(*touched));
  return true;
}

namespace {

errs::Error AddHosts(const std::vector<ProxyHost>& hosts, const PlanLookups& look, const ErrorPlan& errorPlan,
                     PlannedBackends& backends, const NodeCollections& collections, DesiredState& out,
                     PlanRecording* recording) {
  for (const auto& host : hosts) {
    if (!host.Enabled) continue;
    VYR_ASSIGN_OR_RETURN(HostObjects objects, ObjectsOfHost(host, backends, errorPlan, look, collections));
    for (std::size_t i : objects.proxySets)
      for (const auto& o : objects.proxy) out.proxySets[i].add(o);
    for (const auto& [i, records] : objects.records)
      for (const auto& o : records) out.dnsSets[i].add(o);
    if (recording) recording->hosts.emplace_back(host.ID, std::move(objects));
  }
  return {};
}

std::set<std::uint64_t> GroupsInUse(const std::vector<ProxyHost>& hosts, const IPGroupIndex& groups) {
  std::set<std::uint64_t> inUse;
  for (const auto& host : hosts)
    if (host.Enabled) inUse.merge(GroupsUsedBy(host, groups));
  return inUse;
}

void AddToEvery(const std::vector<DesiredObject>& objects, std::vector<DesiredSet>& sets) {
  for (auto& d : sets)
    for (const auto& o : objects) d.add(o);
}

// Every node in the order it is stored: proxy nodes, then DNS nodes.
void ListNodes(const PlanInputs& in, const NodeCollections& collections, DesiredState& out) {
  for (std::size_t i = 0; i < in.proxyNodes.size(); ++i)
    out.nodes.push_back({kNodeKindProxy, in.proxyNodes[i].ID, &out.proxySets[collections.proxySetOf[i]]});
  for (std::size_t i = 0; i < in.dnsNodes.size(); ++i)
    out.nodes.push_back({kNodeKindDNS, in.dnsNodes[i].ID, &out.dnsSets[collections.dnsSetOf[i]]});
}

}  // namespace

errs::Result<DesiredState> ComputeDesired(PlanInputs& in, const crypto::Box* box, PlanRecording* recording) {
  SortInPlanningOrder(in);
  const PlanLookups look(in, in.hosts);

  // 2. Per-backend pieces: path rules, the error plan and each backend's profile.
  std::set<std::uint64_t> ruleGroups;  // counted with every other use below
  VYR_ASSIGN_OR_RETURN(PathRulesByBackend rules,
                       PathRulesPerBackend(in.hosts, look.pools, look.names, look.groups, ruleGroups));
  const ErrorPlan errorPlan(in.errorProfiles);
  PlannedBackends backends(in.hosts, look, rules, errorPlan);

  // 3. An empty desired collection per node.
  DesiredState out;
  const NodeCollections collections = CollectionsOf(in);
  out.proxySets.resize(collections.proxySetSite.size());
  out.dnsSets.resize(collections.dnsSetSite.size());

  // 4. Every enabled host, in host order.
  VYR_TRY(AddHosts(in.hosts, look, errorPlan, backends, collections, out, recording));

  // 5. Every IP group in use goes to every proxy node.
  VYR_ASSIGN_OR_RETURN(auto groupObjects, IPGroupObjects(in.ipGroups, GroupsInUse(in.hosts, look.groups), box));
  AddToEvery(groupObjects, out.proxySets);

  // 6. Error objects; then every node.
  auto errorObjects = errorPlan.NodeObjects();
  AddToEvery(errorObjects, out.proxySets);
  ListNodes(in, collections, out);
  if (recording) {
    recording->ipGroups = std::move(groupObjects);
    recording->errorObjects = std::move(errorObjects);
  }
  return out;
}

}  // namespace vyr::core::reconcile
