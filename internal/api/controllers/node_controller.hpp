#pragma once
// Proxy nodes and DNS nodes: the same five routes for both kinds over the kind's service.
// A connection test that reaches the service but fails its probe answers 502 with the node.

#include <memory>
#include <string_view>

#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/router/routes.hpp"
#include "internal/core/services/dns_node_service.hpp"
#include "internal/core/services/proxy_node_service.hpp"

namespace vyr::api::controllers {

struct ProxyNodeKind {
  using Service = core::services::ProxyNodeService;
  using Node = core::domain::ProxyNode;
  static constexpr std::string_view kPath = "/proxy-nodes";
  static constexpr std::string_view kEntity = "proxy_node";
};

struct DNSNodeKind {
  using Service = core::services::DNSNodeService;
  using Node = core::domain::DNSNode;
  static constexpr std::string_view kPath = "/dns-nodes";
  static constexpr std::string_view kEntity = "dns_node";
};

template <typename Kind>
class NodeController {
 public:
  using Service = typename Kind::Service;
  using Node = typename Kind::Node;

  NodeController(Service& nodes, std::shared_ptr<AuditLog> audit) : nodes_(&nodes), audit_(std::move(audit)) {}

  errs::Error List(Context& c);
  errs::Error Create(Context& c);
  errs::Error Update(Context& c);
  errs::Error Delete(Context& c);
  // 200 with the node, 502 {error, message: errors.node.probe_failed {detail}, node}, 404.
  errs::Error Test(Context& c);

  static void Routes(const Group& api, std::shared_ptr<NodeController> self);

 private:
  Service* nodes_;
  std::shared_ptr<AuditLog> audit_;
};

using ProxyNodeController = NodeController<ProxyNodeKind>;
using DNSNodeController = NodeController<DNSNodeKind>;

extern template class NodeController<ProxyNodeKind>;
extern template class NodeController<DNSNodeKind>;

}  // namespace vyr::api::controllers
