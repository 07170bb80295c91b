#pragma once
// Proxy nodes (HAProxy): input checks with sealed credentials and planning, connection tests,
// HTTP-01 challenge entries and backend latencies over every node.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/certificates/challenge_store.hpp"
#include "internal/core/domain/topology.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/core/services/clock.hpp"
#include "internal/core/services/node_access.hpp"
#include "internal/core/services/node_input.hpp"
#include "internal/core/services/node_stats_cache.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/crypto/box.hpp"
#include "internal/drivers/drivers.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::services {

class ProxyNodeService final : public certificates::ChallengeStore {
 public:
  ProxyNodeService(storage::repositories::ProxyNodeRepository& nodes, storage::repositories::SiteRepository& sites,
                   storage::repositories::ManagedObjectRepository& objects, Planner& planner, crypto::Box box,
                   Clock clock = nullptr, DriverFactories factories = DriverFactories::Standard());

  // By name, each with its opened user name (empty when the credentials do not open).
  errs::Result<std::vector<domain::ProxyNode>> List();
  errs::Result<domain::ProxyNode> Get(std::uint64_t id);
  // The stored node; a planning failure after the node was stored is the error (the node
  // stays stored and reaches the nodes at the next planning run).
  // `audit`'s entry is written with the stored node, before the plan runs.
  errs::Result<domain::ProxyNode> Create(const NodeInput& input, const ChangeAudit<domain::ProxyNode>& audit = {});
  errs::Result<domain::ProxyNode> Update(std::uint64_t id, const NodeInput& input,
                                         const ChangeAudit<domain::ProxyNode>& audit = {});
  // The row, then its managed objects; nothing is planned.
  errs::Error Delete(std::uint64_t id, const DeletionAudit& audit = {});
  // The error of the result is a missing node, unopenable credentials or a storage failure;
  // a probe failure comes with the node.
  errs::Result<NodeTest<domain::ProxyNode>> Test(const lifecycle::Context& ctx, std::uint64_t id);

  errs::Error PutChallenge(const lifecycle::Context& ctx, std::uint64_t nodeID, std::string_view token,
                           std::string_view keyAuthorization) override;
  errs::Error DeleteChallenge(const lifecycle::Context& ctx, std::uint64_t nodeID, std::string_view token) override;

  // Backend name to its statistics merged over every proxy node that answers; each node's
  // answer is kept for a few seconds (NodeStatsCache).
  errs::Result<std::map<std::string, drivers::BackendStat>> Latencies(const lifecycle::Context& ctx);
  errs::Result<NodeCredentials> Credentials(const domain::ProxyNode& node);
  errs::Error TriggerPlanner();

 private:
  errs::Error apply(domain::ProxyNode& node, const NodeInput& input);
  errs::Result<std::unique_ptr<drivers::ProxyDriver>> challengeDriver(std::uint64_t nodeID);

  storage::repositories::ProxyNodeRepository& nodes_;
  storage::repositories::SiteRepository& sites_;
  storage::repositories::ManagedObjectRepository& objects_;
  Planner* planner_;
  crypto::Box box_;
  Clock now_;
  DriverFactories factories_;
  NodeStatsCache stats_;
};

}  // namespace vyr::core::services
