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
// when the set of groups in use changes. The other records (pools, certificates, IP groups,
// error profiles, sites, nodes) are read once per complete run: a change of any of them
// needs a complete run, which builds a new memory.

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

class PlanMemory {
 public:
  // `in` as the complete run left it (in planning order), and what it recorded. Gives up
  // (null) as soon as `stop` is set.
  static std::unique_ptr<PlanMemory> Build(PlanInputs in, PlanRecording recording,
                                           const std::atomic<bool>* stop = nullptr);
  PlanMemory(const PlanMemory&) = delete;
  PlanMemory& operator=(const PlanMemory&) = delete;

  // True when the nodes as read now want what they wanted in the complete run: the same
  // nodes in the same sites, with the same names and published addresses.
  bool SameNodes(const std::vector<domain::ProxyNode>& proxies, const std::vector<domain::DNSNode>& dns) const;

  // Moves the memory to the hosts as they are now and gives every node's keys whose desired
  // object changed (in planning order), looked up in the memory: valid while it lives and
  // until the next change. Fails with the texts that end a complete run (a missing pool or IP
  // group, a password that does not open); the memory is then spent.
  errs::Result<std::vector<storage::repositories::TouchedNode>> Change(const std::vector<ChangedHost>& changed,
                                                                       const crypto::Box* box);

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
  // Adds or removes the host in the indexes of who uses a name and a pool; with `claims`, its
  // claims on the names too.
  void indexHost(const domain::ProxyHost& host, bool add, bool claims);
  std::set<std::uint64_t> affectedBy(const std::vector<ChangedHost>& changed);
  void placeGroups(const std::vector<domain::DesiredObject>& objects, Touched* touched);
  std::set<std::uint64_t> groupsInUse() const;
  std::vector<storage::repositories::TouchedNode> changedKeys(Touched& touched) const;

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
  std::unordered_map<std::uint64_t, domain::ProxyHost> hosts_;  // every host, enabled or not
  std::multiset<domain::Time> updateTimes_;                     // of every host in hosts_
  std::unordered_map<std::uint64_t, HostEntry> entries_;        // enabled hosts
  std::unordered_map<std::uint64_t, std::set<std::uint64_t>> poolHosts_;
  std::unordered_map<std::string, std::set<std::uint64_t>> nameUsers_;  // claim key → hosts
  std::map<std::uint64_t, std::size_t> groupUses_;
  std::set<std::uint64_t> placedGroups_;
  std::vector<std::string> groupKeys_;  // object ids of the IP-group objects
};

}  // namespace vyr::core::reconcile
