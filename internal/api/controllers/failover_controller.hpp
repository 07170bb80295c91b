#pragma once
// Operating the topology: a site's manual failback and a proxy node's maintenance (both
// followed by a planning run), and the clean-up that removes a node's objects from the node
// before the node is deleted.

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/errs/result.hpp"
#include "internal/lifecycle/context.hpp"

namespace vyr::api::controllers {

// What the API asks of the site failover.
class SiteFailover {
 public:
  virtual ~SiteFailover() = default;
  virtual errs::Error Failback(std::uint64_t siteID) = 0;
  virtual errs::Error Maintenance(std::uint64_t proxyNodeID, bool on) = 0;
};

// What the API asks of the reconciler: remove the node's objects from the node now; the
// result is the number of objects still waiting there.
class NodeCleanup {
 public:
  virtual ~NodeCleanup() = default;
  virtual errs::Result<std::int64_t> CleanupNode(const lifecycle::Context& ctx, std::string_view nodeKind,
                                                 std::uint64_t nodeID) = 0;
};

// The two seams over the objects start-up builds (anything with those operations); each
// must outlive its seam.
template <typename F>
std::unique_ptr<SiteFailover> SiteFailoverOf(F& failover) {
  struct Bound final : SiteFailover {
    explicit Bound(F& f) : f_(&f) {}
    errs::Error Failback(std::uint64_t siteID) override { return f_->Failback(siteID); }
    errs::Error Maintenance(std::uint64_t nodeID, bool on) override { return f_->Maintenance(nodeID, on); }
    F* f_;
  };
  return std::make_unique<Bound>(failover);
}

template <typename R>
std::unique_ptr<NodeCleanup> NodeCleanupOf(R& reconciler) {
  struct Bound final : NodeCleanup {
    explicit Bound(R& r) : r_(&r) {}
    errs::Result<std::int64_t> CleanupNode(const lifecycle::Context& ctx, std::string_view kind,
                                           std::uint64_t id) override {
      VYR_ASSIGN_OR_RETURN(auto left, r_->CleanupNode(ctx, kind, id));
      return static_cast<std::int64_t>(left);
    }
    R* r_;
  };
  return std::make_unique<Bound>(reconciler);
}

class FailoverController {
 public:
  FailoverController(SiteFailover& failover, core::services::Planner& planner, NodeCleanup& reconciler)
      : failover_(&failover), planner_(&planner), reconciler_(&reconciler) {}

  // POST /sites/:id/failback: 204.
  errs::Error Failback(Context& c);
  // POST /proxy-nodes/:id/maintenance {active}: 204.
  errs::Error Maintenance(Context& c);
  // POST /proxy-nodes/:id/cleanup and /dns-nodes/:id/cleanup: 204, or 409
  // {error, message: errors.node.cleanup_incomplete {count}, pending} while objects remain.
  errs::Error CleanupProxy(Context& c);
  errs::Error CleanupDNS(Context& c);

  static void Routes(const Group& api, std::shared_ptr<FailoverController> self);

 private:
  errs::Error cleanup(Context& c, std::string_view nodeKind);

  SiteFailover* failover_;
  core::services::Planner* planner_;
  NodeCleanup* reconciler_;
};

}  // namespace vyr::api::controllers
