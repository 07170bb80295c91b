#pragma once
// How VYR reaches a node: its sealed credentials opened, and a driver made from the node by
// the kind's factory. The reconciler, the node services and the DNS-record view all go
// through here, so credentials are opened in one place.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/domain/topology.hpp"
#include "internal/crypto/box.hpp"
#include "internal/drivers/drivers.hpp"
#include "internal/errs/result.hpp"

namespace vyr::drivers::http {
class AnswerDecodes;
}

namespace vyr::core::services {

// The sealed form is the JSON object {"username","password"}.
struct NodeCredentials {
  std::string Username;
  std::string Password;
};

// Everything a driver factory needs besides the node's type.
struct NodeAccess {
  std::string EndpointURL;
  std::string Username;
  std::string Password;
  bool TLSVerify = true;
};

// Opens the node's sealed credentials; the box's error (or the JSON decode error) when they
// do not open.
errs::Result<NodeAccess> CredentialsFor(const crypto::Box& box, const domain::NodeBase& node);

using ProxyFactory = std::function<errs::Result<std::unique_ptr<drivers::ProxyDriver>>(
    std::string_view type, std::string_view endpointURL, std::string_view user, std::string_view password,
    bool tlsVerify)>;
using DNSFactory = std::function<errs::Result<std::unique_ptr<drivers::DNSDriver>>(
    std::string_view type, std::string_view endpointURL, std::string_view user, std::string_view password,
    bool tlsVerify)>;

// The factories that make a node's driver: NewProxy and NewDNS unless a test hands in others.
struct DriverFactories {
  ProxyFactory proxy;
  DNSFactory dns;

  // Drivers whose decoded answers count with `decodes` (start-up's, the one of the process);
  // without it each answer is bounded on its own only.
  static DriverFactories Standard(drivers::http::AnswerDecodes* decodes = nullptr);
};

// CredentialsFor, then the kind's factory.
errs::Result<std::unique_ptr<drivers::ProxyDriver>> ProxyDriverFor(const crypto::Box& box,
                                                                   const domain::ProxyNode& node,
                                                                   const DriverFactories& factories);
errs::Result<std::unique_ptr<drivers::DNSDriver>> DNSDriverFor(const crypto::Box& box, const domain::DNSNode& node,
                                                               const DriverFactories& factories);

// The stored form of the sealed credentials (before sealing): {"username":…,"password":…}.
std::string EncodeCredentials(const NodeCredentials& credentials);
// The sealed credentials opened and decoded.
errs::Result<NodeCredentials> OpenCredentials(const crypto::Box& box, std::string_view sealed);
// Seals `credentials` into the node and shows their user name.
errs::Error SealCredentials(const crypto::Box& box, domain::NodeBase& node, const NodeCredentials& credentials);

}  // namespace vyr::core::services
