/*
 * Declares the service through which DNS nodes are listed, edited, deleted and probed. It refers
 * to the repositories without owning them, so they must outlive it, while the box, the clock and
 * the driver factories are its own members.
 */
#pragma once
// DNS nodes (AdGuard Home, RouterOS): input checks with sealed credentials and connection
// tests that learn the node's TTL handling.

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/core/services/clock.hpp"
#include "internal/core/services/node_access.hpp"
#include "internal/core/services/node_input.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::services {

class DNSNodeService {
 public:
  DNSNodeService(storage::repositories::DNSNodeRepository& nodes, storage::repositories::SiteRepository& sites,
                 storage::repositories::ManagedObjectRepository& objects, crypto::Box box, Clock clock = nullptr,
                 DriverFactories factories = DriverFactories::Standard());

  errs::Result<std::vector<domain::DNSNode>> List();
  // Returns the repository's error unchanged when the lookup fails.
  errs::Result<domain::DNSNode> Get(std::uint64_t id);
  // `audit`'s entry is written with the change, in its transaction.
  errs::Result<domain::DNSNode> Create(const NodeInput& input, const ChangeAudit<domain::DNSNode>& audit = {});
  errs::Result<domain::DNSNode> Update(std::uint64_t id, const NodeInput& input,
                                       const ChangeAudit<domain::DNSNode>& audit = {});
  // Also removes the managed objects recorded for this node.
  errs::Error Delete(std::uint64_t id, const DeletionAudit& audit = {});
  // A failed probe is not an error of this call: it is returned inside the result, beside the node
  // with its saved state. The call itself fails when loading, building the driver or saving fails.
  errs::Result<NodeTest<domain::DNSNode>> Test(const lifecycle::Context& ctx, std::uint64_t id);

 private:
  storage::repositories::DNSNodeRepository& nodes_;
  storage::repositories::SiteRepository& sites_;
  storage::repositories::ManagedObjectRepository& objects_;
  crypto::Box box_;
  // Not empty after construction, since a null clock is replaced by the system clock.
  Clock now_;
  DriverFactories factories_;
};

}  // namespace vyr::core::services
