#pragma once
// The reconciler: the background loop that makes the nodes match their managed objects. Each
// cycle re-plans when due, visits every proxy and DNS node (at most 8 at once: probe, apply
// the pending and failed objects, check drift when due, record the node's status), and then
// evaluates site failover.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/core/domain/topology.hpp"
#include "internal/core/reconcile/failover.hpp"
#include "internal/core/reconcile/node_status.hpp"
#include "internal/core/reconcile/transaction_notes.hpp"
#include "internal/core/services/clock.hpp"
#include "internal/core/services/node_access.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::reconcile {

// Node cycles that run at the same time.
inline constexpr std::size_t kMaxNodeTasks = 8;

struct Options {
  std::chrono::nanoseconds Interval{std::chrono::seconds(15)};      // between cycles
  std::chrono::nanoseconds FullReconcile{std::chrono::minutes(5)};  // re-planning and drift checks; 0: every cycle
};

struct ReconcilerDeps {
  // Required, each; they must outlive the reconciler.
  storage::repositories::ProxyNodeRepository& proxyNodes;
  storage::repositories::DNSNodeRepository& dnsNodes;
  storage::repositories::ManagedObjectRepository& objects;
  storage::repositories::CertificateRepository& certificates;
  const crypto::Box& box;
  // Each may be absent and is then skipped; the planner and the transactions must outlive the
  // reconciler. `transactions` notes the configuration transactions opened on proxy nodes.
  services::Planner* planner = nullptr;
  storage::repositories::NodeTransactionRepository* transactions = nullptr;
  std::shared_ptr<FailoverEvaluator> failover;
  Options options;
  std::shared_ptr<const logging::Logger> logger;
  services::DriverFactories factories = services::DriverFactories::Standard();
  services::Clock now;  // the system clock when empty
};

// The loop's wake-ups: at most one pending trigger and one pending tick, so any number of
// either while a cycle runs asks for one more cycle.
class WakeQueue {
 public:
  // Never waits.
  void Trigger();
  void Tick();
  // Blocks until a trigger or tick is pending and takes all that is; false once ctx ended.
  bool Wait(const lifecycle::Context& ctx);
  // Wakes a waiter so that it looks at its context again.
  void Interrupt();
  // Whether a cycle is asked for.
  bool Pending();

 private:
  std::mutex mu_;  // guards triggered_ and ticked_
  std::condition_variable cv_;
  bool triggered_ = false;
  bool ticked_ = false;
};

// The ticker's next tick after `now`: ticks that a late ticker missed are skipped.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point next,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::nanoseconds interval);

// Runs `cycle` at once, then after every wake-up or tick, until ctx ends. A ticker with period
// `interval` feeds the queue; ticks missed during a long cycle are not made up.
void RunLoop(const lifecycle::Context& ctx, WakeQueue& queue, std::chrono::nanoseconds interval,
             const std::function<void()>& cycle);

class Reconciler final : public services::Triggerer {
 public:
  explicit Reconciler(ReconcilerDeps deps);

  // The loop, on the caller's thread, until ctx ends.
  void Start(const lifecycle::Context& ctx);
  // One cycle.
  void Run(const lifecycle::Context& ctx);
  // Asks for a cycle now; never blocks.
  void Trigger() override;
  // Marks every object of the node deleting and removes what the node lets go of now; the
  // number of objects still on the node. Never runs at the same time as the node's cycle.
  errs::Result<std::int64_t> CleanupNode(const lifecycle::Context& ctx, std::string_view nodeKind,
                                         std::uint64_t nodeID);

  // The bundle of a certificate object (certificate PEM, line break, opened key).
  errs::Result<std::string> certificateBundle(std::uint64_t certificateID) const;

 private:
  // May note on the object what the node now holds of it (its remote id), which is stored with it.
  using Apply = std::function<errs::Error(domain::ManagedObject&)>;

  // One holder per node at a time: a node's cycle and its clean-up never overlap.
  class NodeGuards {
   public:
    bool acquire(const lifecycle::Context& ctx, const std::string& key);
    void release(const std::string& key);

   private:
    std::mutex mu_;  // guards held_
    std::condition_variable cv_;
    std::set<std::string> held_;
  };
  class Held;

  void plannerDue();
  void proxyNode(const lifecycle::Context& ctx, domain::ProxyNode node);
  void dnsNode(const lifecycle::Context& ctx, domain::DNSNode node);
  std::int64_t processJobs(const lifecycle::Context& ctx, std::string_view nodeKind, std::uint64_t nodeID,
                           const NodeLogger& log, const Apply& apply);
  bool fullReconcileDue(std::string_view name, std::uint64_t id);
  // Keeps (or, after a check that ran, forgets) the failure of a node's drift check until
  // its next check, and gives the stored text of the one kept.
  void noteDriftCheck(const std::string& key, const errs::Error& err);
  std::string driftFailure(const std::string& key);
  // Removes what an earlier run left open on the proxy node, then has the driver note the
  // transactions it opens; the node's guard must be held.
  void keepTransactions(const lifecycle::Context& ctx, drivers::ProxyDriver& driver, drivers::TransactionLedger& ledger,
                        std::uint64_t nodeID, const NodeLogger& log);
  template <typename N, typename Repo>
  void nodeUnreachable(N& node, const errs::Error& err, Repo& repo, const NodeLogger& log);
  NodeLogger nodeLogger(std::string_view name, std::string_view kind) const;

  ReconcilerDeps deps_;
  WakeQueue trigger_;
  NodeGuards guards_;
  TransactionNotes notes_;  // of every node task, committed together
  std::mutex stampsMu_;     // guards lastFullReconcile_ and driftFailures_
  std::map<std::string, domain::Time> lastFullReconcile_;
  std::map<std::string, std::string> driftFailures_;
};

}  // namespace vyr::core::reconcile
