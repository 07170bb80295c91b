#pragma once
// The planner: turns the whole stored desired state into every node's managed objects and
// stores them (new or changed objects PENDING, unwanted ones marked deleting). It never
// talks to a node. A complete run computes from scratch, and reads back only the rows whose
// object differs from the memory of the last run while that memory stands; a run about a few
// changed hosts or records starts from that memory and stores exactly what a complete run
// would (see PlanMemory). The first run, any run a caller asks to be complete, and every run
// after a failure, are complete.
//
// Runs are serialised: one at a time, and a caller arriving while a run is under way gets
// the next run, which starts after the caller's own change was stored. Callers that arrive
// during the same run share that next run and its outcome. Every run, and the building of a
// complete run's memory after it, happens on the planner's one long-lived thread: the
// allocator then keeps the memory of planning in one arena, and what a complete run freed
// goes back to the system once its memory is built.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/domain/desired.hpp"
#include "internal/core/reconcile/plan_building.hpp"
#include "internal/core/reconcile/plan_memory.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/error.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/storage/repositories/nodes.hpp"
#include "internal/storage/repositories/record_versions.hpp"

namespace vyr::core::reconcile {

namespace repos = storage::repositories;

// The repositories must outlive the planner.
struct PlannerDeps {
  repos::ProxyHostRepository* hosts = nullptr;
  repos::BackendPoolRepository* pools = nullptr;
  repos::ProxyNodeRepository* proxyNodes = nullptr;
  repos::DNSNodeRepository* dnsNodes = nullptr;
  repos::ManagedObjectRepository* objects = nullptr;
  // These four may be absent; an absent one reads as an empty list.
  repos::SiteRepository* sites = nullptr;
  repos::CertificateRepository* certificates = nullptr;
  repos::IPGroupRepository* ipGroups = nullptr;
  repos::ErrorProfileRepository* errorProfiles = nullptr;
  // Opens the sealed basic-auth passwords of IP groups; must outlive the planner.
  const crypto::Box* box = nullptr;
  // Counts the changes of SharedInputTables(). With it the planner remembers its last complete
  // run and plans a change of a few hosts from that; without it every run is complete.
  std::shared_ptr<const storage::TableWatch> sharedInputs;
  // Tells which of those records changed since the planner read them. With it a change of a
  // pool, IP group, certificate or site is planned from the memory too; without it such a
  // change needs a complete run.
  repos::RecordVersionRepository* versions = nullptr;
};

// The tables a plan reads besides the hosts.
std::vector<std::string> SharedInputTables();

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
// open). With `recording`, it also receives every producer's objects for a PlanMemory.
errs::Result<DesiredState> ComputeDesired(PlanInputs& inputs, const crypto::Box* box,
                                          PlanRecording* recording = nullptr);

class StatePlanner final : public services::Planner {
 public:
  explicit StatePlanner(PlannerDeps deps);
  ~StatePlanner() override;

  // One complete planning run (see above for how concurrent callers are served).
  errs::Error Plan() override;
  // A run that may plan only what a change of these hosts affects; it stores the same rows,
  // payloads, states and deletions as a complete run.
  errs::Error PlanHosts(const std::vector<std::uint64_t>& hostIDs) override;
  // As PlanHosts, planning from `host` as given when it is the run's only word on that host.
  errs::Error PlanStoredHost(const domain::ProxyHost& host) override;
  // A run that may plan only what changed since the last run: it finds the changed pools, IP
  // groups, certificates, sites and new proxy nodes itself, and stores what a complete run would.
  errs::Error PlanChanges() override;
  // True while a complete run's memory stands for the next run about a few hosts.
  bool remembers() const { return remembers_.load(std::memory_order_acquire); }
  // Complete runs so far, for telling them apart from runs about a few hosts.
  std::uint64_t completeRuns() const { return completeRuns_.load(std::memory_order_relaxed); }

 private:
  struct Run;
  errs::Error join(bool complete, const std::vector<std::uint64_t>& hostIDs, const domain::ProxyHost* stored);
  // The planning thread: runs what callers ask for, then builds a complete run's memory.
  void work();
  errs::Error planOnce(Run& run);
  errs::Error planComplete();
  // False when the change needs a complete run instead.
  errs::Result<bool> planChanged(Run& run);
  // The records changed since the memory's versions, with the versions read now; false when
  // they need a complete run.
  bool readChangedInputs(ChangedInputs& out, std::map<std::string, repos::RecordVersions>& versions);
  // The memory of the last complete run, built after its callers have their answer and before
  // the next run starts.
  void buildMemory();
  void forget();

  const PlannerDeps deps_;
  // Touched by the planning thread only.
  std::unique_ptr<PlanMemory> memory_;
  std::uint64_t memoryGeneration_ = 0;
  // The versions of the records the memory holds, by table; empty when unknown.
  std::map<std::string, repos::RecordVersions> memoryVersions_;
  std::uint64_t memoryRemovals_ = 0;
  std::optional<std::pair<PlanInputs, PlanRecording>> toRemember_;
  std::atomic<bool> remembers_{false};
  std::atomic<std::uint64_t> completeRuns_{0};
  std::atomic<bool> stopBuild_{false};  // set at shut-down: a memory being built is given up
  std::mutex mu_;                       // guards stopping_, next_ and the fields of a run not yet started
  std::condition_variable cv_;
  bool stopping_ = false;
  std::shared_ptr<Run> next_;  // the run that later callers join; not started yet
  std::thread worker_;         // last: it starts once everything above is in place
};

}  // namespace vyr::core::reconcile
