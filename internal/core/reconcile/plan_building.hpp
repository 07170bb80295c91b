#pragma once
// The pieces a planning run builds every node's objects from: the records by id with the
// object names they give, each host's backend (shared by the hosts of one pool), and what one
// enabled host puts on the proxy and DNS nodes. A complete run feeds them every host; a run
// about a few hosts feeds them only the hosts whose objects the change can alter.

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/domain/certificates.hpp"
#include "internal/core/domain/desired.hpp"
#include "internal/core/domain/publishing.hpp"
#include "internal/core/domain/topology.hpp"
#include "internal/core/reconcile/addresses.hpp"
#include "internal/core/reconcile/error_page_plan.hpp"
#include "internal/core/reconcile/object_names.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"

namespace vyr::core::reconcile {

// Everything a planning run computes from, as the repositories hold it.
struct PlanInputs {
  std::vector<domain::ProxyHost> hosts;    // with sites, overrides and security profile loaded
  std::vector<domain::BackendPool> pools;  // with their members
  std::vector<domain::ProxyNode> proxyNodes;
  std::vector<domain::DNSNode> dnsNodes;
  std::vector<domain::Site> sites;
  std::vector<domain::Certificate> certificates;
  std::vector<domain::IPGroup> ipGroups;
  // In the repository's order (standard profiles first, then by name), which decides the
  // standard profile when several carry the flag.
  std::vector<domain::ErrorProfile> errorProfiles;
};

// Hosts by name, then id: the order in which hosts produce objects, and so the order of the
// objects and which host's object wins a shared key.
bool PlannedBefore(const domain::ProxyHost& a, const domain::ProxyHost& b);

PoolNames PoolNamesOf(const std::vector<domain::BackendPool>& pools);

// The records of a run by id, and the object names `hosts` give. Holds pointers into the
// records it was built from.
struct PlanLookups {
  PlanLookups(const PlanInputs& in, const std::vector<domain::ProxyHost>& hosts);

  // Points the indexes to the records of `in` again, after they changed; the names keep
  // their claims, and take the pool names of `in`.
  void Reindex(const PlanInputs& in);

  PoolIndex pools;
  std::unordered_map<std::uint64_t, const domain::Site*> sites;
  CertificateIndex certs;
  IPGroupIndex groups;
  ObjectNames names;  // a run about a few changes moves the claims they touch
  ProxiesBySite proxiesBySite;
};

// A backend's name and its encoded payload.
using NamedPayload = std::pair<std::string, domain::PayloadText>;

// Every backend of `hosts` with its path rules and error pages, each built and encoded once:
// hosts on one pool share it. `hosts` must hold every enabled host of each pool it names.
class PlannedBackends {
 public:
  PlannedBackends(const std::vector<domain::ProxyHost>& hosts, const PlanLookups& look, PathRulesByBackend& rules,
                  const ErrorPlan& errorPlan);

  // The host's own backend, or its pool's.
  errs::Result<NamedPayload> of(const domain::ProxyHost& host);

 private:
  NamedPayload finish(drivers::Backend b);

  const PlanLookups& look_;
  PathRulesByBackend& rules_;
  const ErrorPlan& errorPlan_;
  const ProfileByBackend profiles_;
  std::unordered_map<std::string, std::size_t> ruleUses_;
  std::unordered_map<std::uint64_t, NamedPayload> pools_;
};

// Which desired collection each node gets. Nodes of one site want the same objects, so they
// share the collection of their site.
struct NodeCollections {
  std::vector<std::uint64_t> proxySetSite, dnsSetSite;  // the site of each collection
  std::vector<std::size_t> proxySetOf, dnsSetOf;        // the collection of each node
};
NodeCollections CollectionsOf(const PlanInputs& in);

// What one enabled host puts on the nodes: the same objects on every proxy collection it
// applies to (backend, routes, certificates, rate limits, bind, in this order), and its DNS
// records per DNS collection.
struct HostObjects {
  std::vector<domain::DesiredObject> proxy;
  std::vector<std::size_t> proxySets;
  std::vector<std::pair<std::size_t, std::vector<domain::DesiredObject>>> records;
};

// The IP groups an enabled host uses (its own and those its restrict rules admit): they go
// to the proxy nodes.
std::set<std::uint64_t> GroupsUsedBy(const domain::ProxyHost& host, const IPGroupIndex& groups);

// The objects of one enabled host. Fails with the texts that end a run (a missing pool or
// IP group).
errs::Result<HostObjects> ObjectsOfHost(const domain::ProxyHost& host, PlannedBackends& backends,
                                        const ErrorPlan& errorPlan, const PlanLookups& look,
                                        const NodeCollections& collections);

// The objects of every IP group in use, in the order of `groups`: the same on every proxy
// node. Fails when a password does not open.
errs::Result<std::vector<domain::DesiredObject>> IPGroupObjects(const std::vector<domain::IPGroup>& groups,
                                                                const std::set<std::uint64_t>& inUse,
                                                                const crypto::Box* box);

}  // namespace vyr::core::reconcile
