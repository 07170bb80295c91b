/*
 * Brings nodes in line with their stored objects, cycle by cycle. RunLoop sleeps on a WakeQueue
 * that triggers and a ticker thread fill, then calls Run, which plans when due, spreads the nodes
 * over a bounded set of threads and evaluates failover once those have joined. A node task takes
 * the node's guard, builds a driver, probes, applies queued objects through processJobs, checks
 * drift when due and saves the status. CleanupNode takes the same guard and shares processJobs,
 * but saves no status. Node threads share the guards, the check times, the drift failures and the
 * transaction notes.
 */
#include "internal/core/reconcile/reconciler.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/reconcile/apply.hpp"
#include "internal/core/reconcile/drift.hpp"
#include "internal/core/reconcile/names.hpp"
#include "internal/core/reconcile/outcomes.hpp"
#include "internal/i18n/error.hpp"
#include "internal/text/quote.hpp"

namespace vyr::core::reconcile {

using lifecycle::Context;

namespace {

// The transactions of one proxy node's pass, noted with those of the other node tasks; what
// ended is forgotten at the latest when the pass is over. An id whose removal fails is left
// to the next cycle, which removes the transaction again (a 404 is no error).
class NodeLedger final : public drivers::TransactionLedger {
 public:
  NodeLedger(TransactionNotes& notes, std::uint64_t nodeID, const NodeLogger& log)
      : notes_(notes), nodeID_(nodeID), log_(log) {}
  // Runs on every way out of the pass, early returns at shut-down included. The ledger is declared
  // after the Held guard and so destroyed before it: the flush ends while the node is still
  // guarded, and the next holder does not read a closed id as one left open.
  ~NodeLedger() override {
    if (auto err = notes_.Flush(); !err.ok()) log_.error("forget closed transactions", {{"error", err}});
  }
  NodeLedger(const NodeLedger&) = delete;
  NodeLedger& operator=(const NodeLedger&) = delete;
  errs::Error Opened(std::string_view id) override { return notes_.Opened(nodeID_, id); }
  void Closed(std::string_view id) override { notes_.Closed(nodeID_, id); }

 private:
  TransactionNotes& notes_;
  std::uint64_t nodeID_;
  // Belongs to the caller, who must declare it before the ledger because the destructor still
  // logs.
  const NodeLogger& log_;
};

}  // namespace

// ---- loop ----

void WakeQueue::Trigger() {
  std::lock_guard<std::mutex> lock(mu_);
  triggered_ = true;
  cv_.notify_all();
}

void WakeQueue::Tick() {
  std::lock_guard<std::mutex> lock(mu_);
  ticked_ = true;
  cv_.notify_all();
}

// Changes no flag, yet takes the lock: otherwise the notification could fall between a waiter's
// look at its context and its going to sleep, and be lost.
void WakeQueue::Interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

bool WakeQueue::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return triggered_ || ticked_;
}

bool WakeQueue::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return ctx.done() || triggered_ || ticked_; });
  // An ended context wins over a pending trigger or tick, whose flags then stay set.
  if (ctx.done()) return false;
  // One cycle that starts after both arrived answers both.
  triggered_ = ticked_ = false;
  return true;
}

// Keeps to the grid that starts at `next`. With next 10, now 55 and interval 10: 45 / 10 gives 4,
// plus 1 is 5, so the result is 10 + 50 = 60. The plus 1 keeps the result after `now` even when
// `now` lies on the grid.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point next,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::nanoseconds interval) {
  // Also keeps a zero interval out of the division below.
  if (interval <= std::chrono::nanoseconds::zero()) return now;
  if (next > now) return next;
  return next + ((now - next) / interval + 1) * interval;
}

void RunLoop(const Context& ctx, WakeQueue& queue, std::chrono::nanoseconds interval,
             const std::function<void()>& cycle) {
  // Must live as long as the loop: it is what wakes Wait when the context ends and nothing else is
  // pending.
  auto wake = ctx.onDone([&queue] { queue.Interrupt(); });
  std::thread ticker;
  if (interval > std::chrono::nanoseconds::zero()) {
    // The references stay valid because RunLoop joins this thread before it returns.
    ticker = std::thread([&ctx, &queue, interval] {
      // Sleeps towards a fixed point in time instead of for a fixed span, so small delays do not
      // add up.
      auto next = Context::Clock::now() + interval;
      while (ctx.sleepFor(next - Context::Clock::now())) {
        queue.Tick();
        next = NextTick(next, Context::Clock::now(), interval);
      }
    });
  }
  if (!ctx.done()) cycle();
  while (queue.Wait(ctx)) cycle();
  // Wait gave false, so the context has ended; that ends the ticker's sleep too, and the join
  // returns.
  if (ticker.joinable()) ticker.join();
}

// ---- node guards ----

bool Reconciler::NodeGuards::acquire(const Context& ctx, const std::string& key) {
  // Registered before mu_ is taken, as the callback locks mu_ itself. On return the lock goes
  // first and `wake` after it, for the same reason.
  auto wake = ctx.onDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return ctx.done() || !held_.count(key); });
  // The key decides, not the context: a free key is taken even when the context has ended. False
  // therefore means that the context ended while somebody else held the key.
  if (held_.count(key)) return false;
  held_.insert(key);
  return true;
}

void Reconciler::NodeGuards::release(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  held_.erase(key);
  // Waiters for different keys share cv_, so waking just one could pick a waiter whose key is
  // still held.
  cv_.notify_all();
}

// Scoped hold on one node. It releases only what it acquired, so a hold that failed does not free
// the key of the real holder; test it before touching the node.
class Reconciler::Held {
 public:
  Held(NodeGuards& guards, const Context& ctx, std::string key) : guards_(guards), key_(std::move(key)) {
    held_ = guards_.acquire(ctx, key_);
  }
  ~Held() {
    if (held_) guards_.release(key_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  explicit operator bool() const { return held_; }

 private:
  NodeGuards& guards_;
  std::string key_;
  bool held_ = false;
};

namespace {

// The kind is part of the key because proxy node 1 and DNS node 1 are different nodes.
std::string NodeKey(std::string_view kind, std::uint64_t id) { return fmt::format("{}:{}", kind, id); }

// Runs every task, at most `limit` at once, and returns when all have ended.
void RunBounded(const std::vector<std::function<void()>>& tasks, std::size_t limit) {
  // Hands out each index once. With 20 tasks and a limit of 8, eight threads draw 0 to 19, and
  // each stops at its first index past the end. A task must not let an exception escape, since
  // that would end the process.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const std::size_t n = std::min(limit, tasks.size());
  workers.reserve(n);
  for (std::size_t w = 0; w < n; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < tasks.size(); i = next++) tasks[i]();
    });
  }
  for (auto& t : workers) t.join();
}

}  // namespace

// ---- reconciler ----

Reconciler::Reconciler(ReconcilerDeps deps) : deps_(std::move(deps)), notes_(deps_.transactions) {
  // Fills in the optional clock and logger once, so that the other methods use them without a
  // check.
  deps_.now = services::OrSystemClock(std::move(deps_.now));
  if (!deps_.logger) deps_.logger = logging::Default();
}

void Reconciler::Start(const Context& ctx) {
  deps_.logger->info("reconciler started",
                     {{"interval", deps_.options.Interval}, {"full_reconcile", deps_.options.FullReconcile}});
  RunLoop(ctx, trigger_, deps_.options.Interval, [&] { Run(ctx); });
  deps_.logger->info("reconciler stopped");
}

void Reconciler::Trigger() { trigger_.Trigger(); }

NodeLogger Reconciler::nodeLogger(std::string_view name, std::string_view kind) const {
  return NodeLogger(deps_.logger, {{"node", name}, {"kind", kind}});
}

// The time is stamped before Plan runs, so a failed plan waits a full period as well. Without a
// planner nothing is stamped.
void Reconciler::plannerDue() {
  if (!deps_.planner || !fullReconcileDue("planner", 0)) return;
  if (auto err = deps_.planner->Plan(); !err.ok()) deps_.logger->error("compute desired state", {{"error", err}});
}

void Reconciler::Run(const Context& ctx) {
  if (ctx.done()) return;
  plannerDue();
  // A failed read leaves that list empty; the nodes of the other kind still get their cycle, and
  // failover is still evaluated.
  std::vector<domain::ProxyNode> proxies;
  if (auto r = deps_.proxyNodes.FindAll()) {
    proxies = std::move(*r);
  } else {
    deps_.logger->error("read proxy nodes", {{"error", r.error()}});
  }
  std::vector<domain::DNSNode> dns;
  if (auto r = deps_.dnsNodes.FindAll()) {
    dns = std::move(*r);
  } else {
    deps_.logger->error("read dns nodes", {{"error", r.error()}});
  }
  std::vector<std::function<void()>> tasks;
  tasks.reserve(proxies.size() + dns.size());
  // Each task has its own copy of the node. Holding ctx by reference is fine because RunBounded
  // returns after the last task.
  for (auto& n : proxies) tasks.emplace_back([this, &ctx, n] { proxyNode(ctx, n); });
  for (auto& n : dns) tasks.emplace_back([this, &ctx, n] { dnsNode(ctx, n); });
  RunBounded(tasks, kMaxNodeTasks);

  // Comes after the join, so failover sees the statuses of this cycle. A cycle cut short has not
  // saved them all and is not judged.
  if (!deps_.failover || ctx.done()) return;
  auto changed = deps_.failover->Evaluate(ctx);
  if (!changed) {
    deps_.logger->error("evaluate failover", {{"error", changed.error()}});
    return;
  }
  // Planned outside the regular period, whose stamp stays as it is. What this plan changes reaches
  // the nodes in a later cycle, as the node tasks of this one are over.
  if (*changed && deps_.planner) {
    if (auto err = deps_.planner->Plan(); !err.ok())
      deps_.logger->error("compute desired state after failover", {{"error", err}});
  }
}

// Answers and stamps in one step under the lock, so a caller that gets true must do the work now.
// A key not seen before is due, which makes everything due after a restart.
bool Reconciler::fullReconcileDue(std::string_view name, std::uint64_t id) {
  const std::string key = fmt::format("{}:{}", name, id);
  const domain::Time now = deps_.now();
  std::lock_guard<std::mutex> lock(stampsMu_);
  auto it = lastFullReconcile_.find(key);
  // With a period of 1h and a stamp at 12:00, 12:59 is not due and 13:00 is. With a period of 0 no
  // elapsed time is below the limit.
  if (it != lastFullReconcile_.end() && now - it->second < deps_.options.FullReconcile) return false;
  lastFullReconcile_[key] = now;
  return true;
}

void Reconciler::noteDriftCheck(const std::string& key, const errs::Error& err) {
  std::lock_guard<std::mutex> lock(stampsMu_);
  if (err.ok()) {
    driftFailures_.erase(key);
    return;
  }
  driftFailures_[key] = i18n::Store(i18n::Wrap(i18n::M("errors.node.drift_check_failed", "detail", i18n::Detail(err)),
                                               err));
}

std::string Reconciler::driftFailure(const std::string& key) {
  std::lock_guard<std::mutex> lock(stampsMu_);
  const auto it = driftFailures_.find(key);
  return it == driftFailures_.end() ? std::string() : it->second;
}

void Reconciler::keepTransactions(const Context& ctx, drivers::ProxyDriver& driver, drivers::TransactionLedger& ledger,
                                  std::uint64_t nodeID, const NodeLogger& log) {
  // Without a repository the driver is not given the ledger either.
  if (!deps_.transactions) return;
  // With the guard held no task of this process has one open: every id still noted is what a
  // killed process (or a removal that failed) left behind.
  auto left = deps_.transactions->ForNode(nodeID);
  if (!left) {
    // Not fatal: the pass goes on, and the driver still notes what it opens.
    log.error("read open transactions", {{"error", left.error()}});
  } else {
    for (const auto& id : *left) {
      if (auto err = driver.DiscardTransaction(ctx, id); !err.ok()) {
        log.warn("discard transaction left open", {{"transaction", id}, {"error", err}});
        // The id stays noted, so the next pass tries again.
        continue;
      }
      log.info("transaction left open discarded", {{"transaction", id}});
      // Forgotten only after the node has let go of it; the other order could lose the id of a
      // transaction that is still open.
      if (auto err = deps_.transactions->Remove(nodeID, id); !err.ok()) {
        log.error("forget discarded transaction", {{"transaction", id}, {"error", err}});
      }
    }
  }
  // Comes after the clean-up above, so that what this pass opens is not among the ids discarded.
  driver.NoteTransactionsIn(ledger);
}

errs::Result<std::string> Reconciler::certificateBundle(std::uint64_t certificateID) const {
  return CertificateBundle(deps_.certificates, deps_.box, certificateID);
}

// Both node kinds end here when no driver can be built or the probe fails. The status is saved on
// every failed attempt, also when nothing is logged; queued objects are left alone.
template <typename N, typename Repo>
void Reconciler::nodeUnreachable(N& node, const errs::Error& err, Repo& repo, const NodeLogger& log) {
  // Once per outage: the line is written only when the stored status was something else.
  if (NodeUnreachable(node, err)) log.warn("node unreachable", {{"error", err}});
  if (auto e = repo.SaveUnreachable(node); !e.ok()) log.error("save node", {{"error", e}});
}

// Returns how many objects still need work: failed, cut short, not reached, or applied without the
// success being stored. Conflicts do not count. Of six jobs with two done, one conflict and three
// failed, 3 are outstanding; if one of the two successes cannot be stored, 4.
std::int64_t Reconciler::processJobs(const Context& ctx, std::string_view nodeKind, std::uint64_t nodeID,
                                     const NodeLogger& log, const Apply& apply) {
  auto jobs = deps_.objects.PendingForNode(nodeKind, nodeID);
  if (!jobs) {
    log.error("read pending jobs", {{"error", jobs.error()}});
    return 0;
  }
  SortForApply(*jobs);
  OutcomeRecorder outcomes(deps_.objects, log);
  std::int64_t outstanding = 0;
  for (auto& job : *jobs) {
    // At shut-down the rest stays queued as it is; an apply cut short is no failure of the object.
    if (ctx.done()) {
      ++outstanding;
      continue;
    }
    outcomes.StoreIfDue();
    const errs::Error err = apply(job);
    // An error after the context ended is put down to the shut-down: no attempt is counted. An
    // apply that succeeded is still recorded as done.
    if (!err.ok() && ctx.done()) {
      ++outstanding;
      continue;
    }
    // Must come before the general error branch, since a conflict is an error too. It waits for a
    // person and not for a retry, hence it is not outstanding.
    if (const auto* conflict = errs::As<ConflictError>(err)) {
      log.warn("foreign records, waiting for approval",
               {{"object", job.Kind + "/" + job.Key}, {"values", conflict->Foreign}});
      outcomes.Conflict(job, conflict->Message().Encode());
      continue;
    }
    if (!err.ok()) {
      ++outstanding;
      // The job carries the count from before this attempt, so a first failure is logged as 1.
      log.warn("job failed", {{"object", job.Kind + "/" + job.Key}, {"attempts", job.Attempts + 1}, {"error", err}});
      outcomes.Failed(job, i18n::Store(err));
      continue;
    }
    outcomes.Done(job);
  }
  // Must precede unstored(), which then also covers the last outcomes.
  outcomes.Store();
  return outstanding + outcomes.unstored();
}

void Reconciler::proxyNode(const Context& ctx, domain::ProxyNode node) {
  const NodeLogger log = nodeLogger(node.Name, kNodeKindProxy);
  Held held(guards_, ctx, NodeKey(kNodeKindProxy, node.ID));
  if (!held) return;
  auto driver = services::ProxyDriverFor(deps_.box, node, deps_.factories);
  if (!driver) return nodeUnreachable(node, driver.error(), deps_.proxyNodes, log);
  auto info = (*driver)->Probe(ctx);
  // Checked before the probe's result: a probe cut short by the shut-down would otherwise pass for
  // an outage.
  if (ctx.done()) return;
  if (!info) return nodeUnreachable(node, info.error(), deps_.proxyNodes, log);
  node.ServiceVersion = info->Version;
  node.BaseConfigOK = info->BaseConfigOK;
  node.BaseConfigHint = info->Hint;
  NodeLedger ledger(notes_, node.ID, log);
  keepTransactions(ctx, **driver, ledger, node.ID, log);
  ProxyPass pass(**driver, [this](std::uint64_t id) { return certificateBundle(id); });
  const std::int64_t outstanding = processJobs(ctx, kNodeKindProxy, node.ID, log,
                                               [&](const domain::ManagedObject& o) { return pass.Apply(ctx, o); });
  // The status of a pass cut short is not saved; the stored one stands.
  if (ctx.done()) return;
  const std::string key = NodeKey(kNodeKindProxy, node.ID);
  if (fullReconcileDue(kNodeKindProxy, node.ID)) {
    const errs::Error checked = FullReconcileProxy(ctx, **driver, deps_.objects, node.ID, log);
    // A check that was cut short says nothing about the node, so the earlier result is kept.
    if (!ctx.done()) noteDriftCheck(key, checked);
  }
  NodeReachable(node, outstanding, !info->BaseConfigOK, info->Hint, deps_.now());
  // The hint of a degraded node takes precedence; a drift failure fills the field when it is
  // empty.
  if (node.LastError.empty()) node.LastError = driftFailure(key);
  // Only the columns the cycle owns: an operator's edit made meanwhile survives.
  if (auto err = deps_.proxyNodes.SaveStatus(node); !err.ok()) log.error("save node", {{"error", err}});
}

void Reconciler::dnsNode(const Context& ctx, domain::DNSNode node) {
  const NodeLogger log = nodeLogger(node.Name, kNodeKindDNS);
  Held held(guards_, ctx, NodeKey(kNodeKindDNS, node.ID));
  if (!held) return;
  auto driver = services::DNSDriverFor(deps_.box, node, deps_.factories);
  if (!driver) return nodeUnreachable(node, driver.error(), deps_.dnsNodes, log);
  auto info = (*driver)->Probe(ctx);
  if (ctx.done()) return;
  if (!info) return nodeUnreachable(node, info.error(), deps_.dnsNodes, log);
  node.ServiceVersion = info->Version;
  node.TTLPerRecord = info->TTLPerEntry;
  node.ServerTTLSeconds = info->TTLSeconds;
  // The object is passed as mutable so that ApplyDNS can write the remote id into it before the
  // outcome is recorded.
  const std::int64_t outstanding = processJobs(ctx, kNodeKindDNS, node.ID, log, [&](domain::ManagedObject& o) {
    return ApplyDNS(ctx, **driver, o, *info, &o.RemoteID);
  });
  if (ctx.done()) return;
  if (fullReconcileDue(kNodeKindDNS, node.ID)) {
    // The drift check reads the node afresh: the cycle's driver knows the record list as it
    // was at its first read, with only its own writes applied since.
    auto fresh = services::DNSDriverFor(deps_.box, node, deps_.factories);
    if (!fresh) return nodeUnreachable(node, fresh.error(), deps_.dnsNodes, log);
    const errs::Error checked = FullReconcileDNS(ctx, **fresh, deps_.objects, node.ID, log, *info);
    if (!ctx.done()) noteDriftCheck(NodeKey(kNodeKindDNS, node.ID), checked);
  }
  NodeReachable(node, outstanding, false, "", deps_.now());
  // Needs no test for an existing text: a DNS node is not reported as degraded, so there is no
  // hint to keep.
  node.LastError = driftFailure(NodeKey(kNodeKindDNS, node.ID));
  if (auto err = deps_.dnsNodes.SaveStatus(node); !err.ok()) log.error("save node", {{"error", err}});
}

errs::Result<std::int64_t> Reconciler::CleanupNode(const Context& ctx, std::string_view nodeKind,
                                                   std::uint64_t nodeID) {
  // Comes before the node is contacted, so the marks remain when it cannot be reached, and a later
  // cycle does the removal.
  VYR_TRY(deps_.objects.MarkDeletingForNode(nodeKind, nodeID));
  const NodeLogger log(deps_.logger, {{"node", nodeID}, {"kind", nodeKind}, {"action", "cleanup"}});
  // Wraps the cause for display and keeps it reachable through unwrap.
  auto unreachable = [](const errs::Error& err) {
    return i18n::Wrap(i18n::M("errors.node.cleanup_unreachable", "detail", i18n::Detail(err)), err);
  };
  if (nodeKind == kNodeKindProxy) {
    VYR_ASSIGN_OR_RETURN(auto node, deps_.proxyNodes.FindByID(nodeID));
    Held held(guards_, ctx, NodeKey(nodeKind, nodeID));
    // The hold fails only when the context has ended, so ctx.err() is the reason to return.
    if (!held) return ctx.err();
    VYR_ASSIGN_OR_RETURN(auto driver, services::ProxyDriverFor(deps_.box, node, deps_.factories));
    auto info = driver->Probe(ctx);
    if (!info) return unreachable(info.error());
    NodeLedger ledger(notes_, nodeID, log);
    keepTransactions(ctx, *driver, ledger, nodeID, log);
    const BundleSource bundle = [this](std::uint64_t id) { return certificateBundle(id); };
    return processJobs(ctx, nodeKind, nodeID, log,
                       [&](const domain::ManagedObject& o) { return ApplyProxy(ctx, *driver, o, bundle); });
  }
  if (nodeKind == kNodeKindDNS) {
    VYR_ASSIGN_OR_RETURN(auto node, deps_.dnsNodes.FindByID(nodeID));
    Held held(guards_, ctx, NodeKey(nodeKind, nodeID));
    if (!held) return ctx.err();
    VYR_ASSIGN_OR_RETURN(auto driver, services::DNSDriverFor(deps_.box, node, deps_.factories));
    auto info = driver->Probe(ctx);
    if (!info) return unreachable(info.error());
    return processJobs(ctx, nodeKind, nodeID, log,
                       [&](domain::ManagedObject& o) { return ApplyDNS(ctx, *driver, o, *info, &o.RemoteID); });
  }
  return errs::Newf("unknown node kind {}", text::Quote(nodeKind));
}

}  // namespace vyr::core::reconcile
