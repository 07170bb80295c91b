#pragma once
// What both node services share: the operator's input for a node of either kind, its check
// with sealed credentials, and a connection test's outcome in the node's fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/domain/topology.hpp"
#include "internal/crypto/box.hpp"
#include "internal/drivers/factory.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::services {

// What an operator sends for a node of either kind; the proxy-only members are ignored for
// DNS nodes.
struct NodeInput {
  std::uint64_t SiteID = 0;
  std::string Name;
  std::string Type;
  std::string EndpointURL;
  std::optional<bool> TLSVerify;  // absent means true
  std::string Username;
  // Empty on update keeps the stored password, unless the endpoint moves to another scheme,
  // host or port: stored credentials never follow a node to another peer.
  std::string Password;
  std::string AdvertisedIPv4;
  std::string AdvertisedIPv6;
  std::string PublicIPv4;
  std::string PublicIPv6;
  std::string AdvertisedIPv4Secondary;
  std::string AdvertisedIPv6Secondary;
  bool FailoverDisabled = false;
};

// The node after a connection test, and the probe's error (empty on success).
template <typename N>
struct NodeTest {
  N node;
  errs::Error probe;
};

// The endpoint as stored: trimmed, every trailing "/" removed; errors.node.endpoint_incomplete
// when it is no URL with a host, errors.node.endpoint_scheme unless http or https.
errs::Result<std::string> ValidateEndpoint(std::string_view endpoint);

// The input check both node kinds share; stops at the first fault and changes only `node`.
// The type must be one of the class's node types.
errs::Error ApplyNodeInput(domain::NodeBase& node, drivers::NodeClass nodeClass,
                           storage::repositories::SiteRepository& sites, const crypto::Box& box,
                           const NodeInput& input);

// Fills `Username` for display; credentials that do not open leave it empty.
void ShowUsername(const crypto::Box& box, domain::NodeBase& node);

// A connection test's outcome in the node's shared fields.
void StateAfterProbe(domain::NodeBase& node, std::string_view version, const errs::Error& err, domain::Time now);

}  // namespace vyr::core::services
