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

#include "internal/core/services/planner.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/error.hpp"
#include "internal/storage/database.hpp"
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
  // The database behind the repositories: each node is stored in one transaction of it.
  storage::Database db;
  // Opens the sealed basic-auth passwords of IP groups; must outlive the planner.
  const crypto::Box* box = nullptr;
};

class StatePlanner final : public services::Planner {
 public:
  explicit StatePlanner(PlannerDeps deps);

  // One complete planning run (see above for how concurrent callers are served).
  errs::Error Plan() override;
  void SetErrorProfiles(std::shared_ptr<repos::ErrorProfileRepository> profiles);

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
