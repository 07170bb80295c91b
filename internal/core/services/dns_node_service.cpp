/*
 * Checks and stores DNS nodes and probes them on request. A change first builds the complete row
 * from the input and only then enters StoreAudited, so the transaction holds just the repository
 * writes and the audit entry. Test takes the other path: it loads the node, asks it through a
 * driver and saves what it learned.
 */
#include "internal/core/services/dns_node_service.hpp"

#include "internal/drivers/factory.hpp"

namespace vyr::core::services {

namespace repos = storage::repositories;
using lifecycle::Context;

DNSNodeService::DNSNodeService(repos::DNSNodeRepository& nodes, repos::SiteRepository& sites,
                               repos::ManagedObjectRepository& objects, crypto::Box box, Clock clock,
                               DriverFactories factories)
    : nodes_(nodes),
      sites_(sites),
      objects_(objects),
      box_(std::move(box)),
      now_(OrSystemClock(std::move(clock))),
      factories_(std::move(factories)) {}

errs::Result<std::vector<domain::DNSNode>> DNSNodeService::List() {
  VYR_ASSIGN_OR_RETURN(auto nodes, nodes_.FindAll());
  // Works on the loaded copies; nothing is written back.
  for (auto& n : nodes) ShowUsername(box_, n);
  return nodes;
}

errs::Result<domain::DNSNode> DNSNodeService::Get(std::uint64_t id) {
  auto node = nodes_.FindByID(id);
  if (node) ShowUsername(box_, *node);
  return node;
}

errs::Result<domain::DNSNode> DNSNodeService::Create(const NodeInput& input,
                                                     const ChangeAudit<domain::DNSNode>& audit) {
  domain::DNSNode node;
  // Runs before the transaction opens, so refused input leaves neither a row nor an audit entry.
  VYR_TRY(ApplyNodeInput(node, drivers::NodeClass::DNS, sites_, box_, input));
  // Nobody has asked the node yet; Test replaces this status.
  node.Status = domain::kStatusUnknown;
  return StoreAudited(audit, [&]() -> errs::Result<domain::DNSNode> {
    // Fills in the new id, which the returned node and the audit entry need.
    VYR_TRY(nodes_.Create(node));
    return node;
  });
}

errs::Result<domain::DNSNode> DNSNodeService::Update(std::uint64_t id, const NodeInput& input,
                                                     const ChangeAudit<domain::DNSNode>& audit) {
  VYR_ASSIGN_OR_RETURN(auto node, nodes_.FindByID(id));
  VYR_TRY(ApplyNodeInput(node, drivers::NodeClass::DNS, sites_, box_, input));
  return StoreAudited(audit, [&]() -> errs::Result<domain::DNSNode> {
    // The operator's columns only: a status a cycle saves meanwhile stays.
    VYR_TRY(nodes_.SaveEdit(node));
    return node;
  });
}

errs::Error DNSNodeService::Delete(std::uint64_t id, const DeletionAudit& audit) {
  return StoreAudited(audit,
                      [&]() -> errs::Result<std::uint64_t> {
                        // An error here ends the deletion before the node's managed objects are
                        // touched.
                        VYR_TRY(nodes_.Delete(id));
                        VYR_TRY(objects_.DeleteForNode("dns", id));
                        return id;
                      })
      .error();
}

errs::Result<NodeTest<domain::DNSNode>> DNSNodeService::Test(const Context& ctx, std::uint64_t id) {
  VYR_ASSIGN_OR_RETURN(auto node, Get(id));
  VYR_ASSIGN_OR_RETURN(auto driver, DNSDriverFor(box_, node, factories_));
  auto info = driver->Probe(ctx);
  // Also runs after a failed probe, with an empty version, so that the failure is saved as the
  // node's state.
  StateAfterProbe(node, info ? info->Version : std::string(), info.error(), now_());
  // A failed probe keeps the TTL values learned earlier.
  if (info) {
    node.TTLPerRecord = info->TTLPerEntry;
    node.ServerTTLSeconds = info->TTLSeconds;
  }
  VYR_TRY(nodes_.SaveStatus(node));
  return NodeTest<domain::DNSNode>{std::move(node), info.error()};
}

}  // namespace vyr::core::services
