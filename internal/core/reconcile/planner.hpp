#pragma once
// The planner: turns the whole stored desired state into every node's managed objects and
// stores them (new or changed objects PENDING, unwanted ones marked deleting). It computes
// from scratch on every run and never talks to a node.
//
// Runs are serialised: one at a time, and a caller arriving while a run is under way gets
// the next run, which starts after the caller's own change was stored. Callers that arrive
// during the same run share that next run and its outcome.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/core/domain/certificates.hpp"
#include "internal/core/domain/desired.hpp"
#include "internal/core/domain/publishing.hpp"
#include "internal/core/domain/topology.hpp"
#include "internal/core/services/planner.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/error.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::reconcile {

namespace repos = storage::repositories;

struct PlannerDeps {
  std::shared_ptr<repos::ProxyHostRepository> hosts;
  std::shared_ptr<repos::BackendPoolRepository> pools;
  std::shared_ptr<repos::ProxyNodeRepository> proxyNodes;
  std::shared_ptr<repos::DNSNodeRepository> dnsNodes;
  std::shared_ptr<repos::ManagedObjectRepository> objects;
  // These four may be absent; an absent one reads as an empty list.
  std::shared_ptr<repos::SiteRepository> sites;
  std::shared_ptr<repos::CertificateRepository> certificates;
  std::shared_ptr<repos::IPGroupRepository> ipGroups;
  std::shared_ptr<repos::ErrorProfileRepository> errorProfiles;
  // Opens the sealed basic-auth passwords of IP groups; must outlive the planner.
  const crypto::Box* box = nullptr;
};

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

// The desired objects of every node: `nodes` lists the proxy nodes, then the DNS nodes, each
// by name. Nodes of one site want the same objects and point to one shared set; a move keeps
// those pointers valid, so the state is moved, never copied.
struct DesiredState {
  std::vector<domain::DesiredSet> proxySets;
  std::vector<domain::DesiredSet> dnsSets;
  std::vector<domain::NodeDesired> nodes;

  DesiredState() = default;
  DesiredState(DesiredState&&) = default;
  DesiredState& operator=(DesiredState&&) = default;
  DesiredState(const DesiredState&) = delete;
  DesiredState& operator=(const DesiredState&) = delete;
};

// The computing part of a planning run, without any repository: every node's desired objects
// from the records alone. It puts the hosts and nodes of `inputs` in planning order (by name,
// then id) and changes nothing else. `box` opens the sealed basic-auth passwords of IP groups.
// Fails with the texts that end a run (a missing pool or IP group, a password that does not
// open).
errs::Result<DesiredState> ComputeDesired(PlanInputs& inputs, const crypto::Box* box);

class StatePlanner final : public services::Planner {
 public:
  explicit StatePlanner(PlannerDeps deps);

  // One complete planning run (see above for how concurrent callers are served).
  errs::Error Plan() override;
  // A run that may plan only what a change of these hosts affects; it stores the same rows,
  // payloads, states and deletions as a complete run.
  errs::Error PlanHosts(const std::vector<std::uint64_t>& hostIDs) override;

 private:
  struct Run;
  errs::Error planOnce();

  PlannerDeps deps_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::shared_ptr<Run> next_;  // the run that later callers join; not started yet
};

}  // namespace vyr::core::reconcile
