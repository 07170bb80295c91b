#pragma once
// What the last complete planning run computed, kept so that a write of a few hosts plans
// only what it can change. Every host's objects are remembered per node collection together
// with every other producer of the same kind and key (hosts sharing a DNS name, a port, a
// certificate or a pool), so that the object a key ends up with is the one a complete run
// gives: the last producer in planning order wins, at the place of the first.
//
// A change recomputes the changed hosts and every host whose objects depend on them: the
// hosts of the pools they are or were on (one backend serves them all) and the hosts whose
// object names move when the lowest id claiming a name changes. The IP-group objects follow
// when the set of groups in use changes. A changed pool, certificate or IP group recomputes
// the hosts that name it (and the IP-group objects, for a group in use); a new proxy node
// gets every object of its site, and the DNS records its addresses reach are recomputed. A
// site changes nothing while the fields the plan reads stay as they were. Other changes
// (error profiles, a node moved, renamed or removed, a site's failover settings) need a
// complete run, which builds a new memory.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/domain/desired.hpp"
#include "internal/core/reconcile/plan_building.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/managed_objects.hpp"

namespace vyr::core::reconcile {

// What a complete run hands the memory besides its inputs: every enabled host's objects, and
// the objects of the IP groups in use and of the error profiles.
struct PlanRecording {
  std::vector<std::pair<std::uint64_t, HostObjects>> hosts;
  std::vector<domain::DesiredObject> ipGroups;
  std::vector<domain::DesiredObject> errorObjects;
};

// A host as a change leaves it: absent when it was deleted.
struct ChangedHost {
  std::uint64_t id = 0;
  std::optional<domain::ProxyHost> now;
};

// Records of one kind as a change leaves them, and the ids of those removed.
template <typename T>
struct ChangedRecords {
  std::vector<T> now;
  std::vector<std::uint64_t> gone;
  bool empty() const { return now.empty() && gone.empty(); }
};

// What a change touched besides the hosts.
struct ChangedInputs {
  ChangedRecords<domain::BackendPool> pools;  // with their members
  ChangedRecords<domain::Certificate> certificates;
  ChangedRecords<domain::IPGroup> ipGroups;
  ChangedRecords<domain::Site> sites;  // only when SitesPlanAlike
  std::vector<domain::ProxyNode> proxiesAdded;
};

class PlanMemory {
 public:
  // `in` as the complete run left it (in planning order), and what it recorded. Gives up
  // (null) as soon as `stop` is set.
  static std::unique_ptr<PlanMemory> Build(PlanInputs in, PlanRecording recording,
                                           const std::atomic<bool>* stop = nullptr);
  PlanMemory(const PlanMemory&) = delete;
  PlanMemory& operator=(const PlanMemory&) = delete;

  // The proxy nodes read now that the memory does not hold, when every node it holds still
  // wants what it wanted (the same site, name and published addresses); absent when the
  // nodes changed in any other way.
  std::optional<std::vector<domain::ProxyNode>> AddedProxies(const std::vector<domain::ProxyNode>& proxies,
                                                             const std::vector<domain::DNSNode>& dns) const;
  // True when these sites, as changed, leave every object as it is: the failover mode and
  // emergency site of every site the nodes use stay as they were.
  bool SitesPlanAlike(const ChangedRecords<domain::Site>& sites) const;

  // Moves the memory to the hosts and records as they are now and gives every node's keys
  // whose desired object changed (in planning order; every key for a node just added),
  // looked up in the memory: valid while it lives and until the next change. Fails with the
  // texts that end a complete run (a missing pool or IP group, a password that does not
  // open); the memory is then spent.
  errs::Result<std::vector<storage::repositories::TouchedNode>> Change(const std::vector<ChangedHost>& changed,
                                                                       const ChangedInputs& inputs,
                                                                       const crypto::Box* box);

  // What a complete run's `nodes` want that differs from what the memory holds, per node: the
  // keys whose object changed, came or went (new ones in planning order), to be looked up in
  // `nodes`. Absent when the nodes are not the memory's, in the memory's order. The rows of
  // every other key hold what the memory holds, so a store needs to read only these.
  std::optional<std::vector<storage::repositories::TouchedNode>> Differences(
      const std::vector<domain::NodeDesired>& nodes) const;

  // The hosts but `except` as the memory holds them, to be compared with what the table
  // holds now: a change the planner was not told of shows as a difference.
  storage::repositories::HostsStamp hostsStamp(const std::set<std::uint64_t>& except) const;

  // Objects held for the nodes (each key once per collection) and hosts remembered.
  std::size_t objectCount() const;
  std::size_t hostCount() const { return hosts_.size(); }

 private:
  enum class Segment : std::uint8_t { Hosts, IPGroups, ErrorObjects };  // in planning order
  struct Producer {
    std::uint64_t host = 0;  // the host, for Segment::Hosts
    Segment segment = Segment::Hosts;
    std::uint32_t index = 0;  // place among its producer's objects
    domain::DesiredObject object;
  };
  // The producers of one kind and key, in planning order.
  using Producers = std::vector<Producer>;
  class Collection final : public domain::DesiredLookup {
   public:
    const domain::DesiredObject* find(std::string_view kind, std::string_view key) const override;
    std::unordered_map<std::string, Producers> byKey;
  };
  // What an enabled host holds in the memory, to take it out again.
  struct HostEntry {
    std::vector<std::pair<std::size_t, std::string>> keys;  // collection and object id
    std::set<std::uint64_t> groups;
  };
  // A key's object before the change, to tell whether it changed.
  struct Before {
    std::string_view kind;
    std::string key;
    domain::PayloadText payload;  // null: no object
    std::uint64_t sourceID = 0;
    domain::Source source = domain::Source::ProxyHost;
  };
  using Touched = std::vector<std::unordered_map<std::string, Before>>;

  PlanMemory() = default;
  bool before(const Producer& a, const Producer& b) const;
  void addProducer(std::size_t collection, Producer p, Touched* touched);
  void removeProducers(std::size_t collection, const std::string& id, Segment segment, std::uint64_t host,
                       Touched* touched);
  void touch(std::size_t collection, const std::string& id, std::string_view kind, std::string_view key,
             Touched* touched) const;
  void remember(const domain::ProxyHost& host, HostObjects objects, Touched* touched);
  void forget(std::uint64_t host, Touched* touched);
  // Adds or removes the host in the indexes of who uses a name, a pool, a certificate and an
  // IP group; with `claims`, its claims on the names too.
  void indexHost(const domain::ProxyHost& host, bool add, bool claims);
  // The hosts to plan again: the changed ones, `replan`, and those they reach.
  std::set<std::uint64_t> affectedBy(const std::vector<ChangedHost>& changed, const ChangedInputs& inputs,
                                     const std::set<std::uint64_t>& replan);
  // The enabled hosts that name a changed pool, certificate or IP group.
  std::set<std::uint64_t> usersOf(const ChangedInputs& inputs) const;
  void applyRecords(const ChangedInputs& inputs);
  // The backend of every changed pool that kept its name, for its hosts not planned again
  // whole (`replanned`): nothing else of theirs depends on the pool.
  errs::Error rebuildBackends(const ChangedInputs& inputs, const std::set<std::uint64_t>& replanned, Touched& touched);
  // Takes in new proxy nodes; gives their ids, and adds to `replan` the hosts whose objects
  // they reach (those of a new site's collection, and DNS records of the sites they serve).
  std::set<std::uint64_t> addProxies(const std::vector<domain::ProxyNode>& added, std::set<std::uint64_t>& replan);
  void placeGroups(const std::vector<domain::DesiredObject>& objects, Touched* touched);
  std::set<std::uint64_t> groupsInUse() const;
  std::vector<storage::repositories::TouchedNode> changedKeys(Touched& touched,
                                                              const std::set<std::uint64_t>& freshProxies) const;
  // Every key of a collection, in planning order.
  std::vector<std::pair<std::string_view, std::string>> allKeys(std::size_t collection) const;

  PlanInputs in_;  // its hosts are in hosts_
  std::unique_ptr<PlanLookups> look_;
  std::unique_ptr<ErrorPlan> errorPlan_;
  NodeCollections collections_;
  std::vector<Collection> sets_;  // the proxy collections, then the DNS collections
  struct Node {
    std::string_view kind;
    std::uint64_t id = 0;
    std::size_t collection = 0;
  };
  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, domain::ProxyHost> hosts_;             // every host, enabled or not
  std::multiset<domain::Time> updateTimes_;                                // of every host in hosts_
  std::unordered_map<std::uint64_t, HostEntry> entries_;                   // enabled hosts
  std::unordered_map<std::uint64_t, std::set<std::uint64_t>> poolHosts_;   // enabled hosts on a pool
  std::unordered_map<std::uint64_t, std::set<std::uint64_t>> certHosts_;   // enabled hosts naming a certificate
  std::unordered_map<std::uint64_t, std::set<std::uint64_t>> groupHosts_;  // enabled hosts naming an IP group
  std::unordered_map<std::string, std::set<std::uint64_t>> nameUsers_;     // claim key → hosts
  std::map<std::uint64_t, std::size_t> groupUses_;
  std::set<std::uint64_t> placedGroups_;
  std::vector<std::string> groupKeys_;               // object ids of the IP-group objects
  std::vector<domain::DesiredObject> groupObjects_;  // as placed, for a collection added later
  std::vector<domain::DesiredObject> errorObjects_;
};

}  // namespace vyr::core::reconcile
