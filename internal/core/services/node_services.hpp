#pragma once
// Proxy nodes (HAProxy) and DNS nodes (AdGuard Home, RouterOS): input checks with sealed
// credentials, connection tests, HTTP-01 challenge entries and backend latencies, and the
// one place that opens a node's credentials for everyone who talks to the node.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/certificates/challenge_store.hpp"
#include "internal/core/domain/topology.hpp"
#include "internal/core/services/clock.hpp"
#include "internal/core/services/planner.hpp"
#include "internal/crypto/box.hpp"
#include "internal/drivers/drivers.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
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

  static DriverFactories Standard();
};

// CredentialsFor, then the kind's factory.
errs::Result<std::unique_ptr<drivers::ProxyDriver>> ProxyDriverFor(const crypto::Box& box,
                                                                   const domain::ProxyNode& node,
                                                                   const DriverFactories& factories);
errs::Result<std::unique_ptr<drivers::DNSDriver>> DNSDriverFor(const crypto::Box& box, const domain::DNSNode& node,
                                                               const DriverFactories& factories);

// The node after a connection test, and the probe's error (empty on success).
template <typename N>
struct NodeTest {
  N node;
  errs::Error probe;
};

class ProxyNodeService final : public certificates::ChallengeStore {
 public:
  ProxyNodeService(std::shared_ptr<storage::repositories::ProxyNodeRepository> nodes,
                   std::shared_ptr<storage::repositories::SiteRepository> sites,
                   std::shared_ptr<storage::repositories::ManagedObjectRepository> objects,
                   std::shared_ptr<Planner> planner, crypto::Box box, Clock clock = nullptr,
                   DriverFactories factories = DriverFactories::Standard());

  // By name, each with its opened user name (empty when the credentials do not open).
  errs::Result<std::vector<domain::ProxyNode>> List();
  errs::Result<domain::ProxyNode> Get(std::uint64_t id);
  // The stored node; a planning failure after the node was stored is the error (the node
  // stays stored and reaches the nodes at the next planning run).
  errs::Result<domain::ProxyNode> Create(const NodeInput& input);
  errs::Result<domain::ProxyNode> Update(std::uint64_t id, const NodeInput& input);
  // The row, then its managed objects; nothing is planned.
  errs::Error Delete(std::uint64_t id);
  // The error of the result is a missing node, unopenable credentials or a storage failure;
  // a probe failure comes with the node.
  errs::Result<NodeTest<domain::ProxyNode>> Test(const lifecycle::Context& ctx, std::uint64_t id);

  errs::Error PutChallenge(const lifecycle::Context& ctx, std::uint64_t nodeID, std::string_view token,
                           std::string_view keyAuthorization) override;
  errs::Error DeleteChallenge(const lifecycle::Context& ctx, std::uint64_t nodeID, std::string_view token) override;

  // Backend name to its statistics merged over every proxy node that answers.
  errs::Result<std::map<std::string, drivers::BackendStat>> Latencies(const lifecycle::Context& ctx);
  errs::Result<NodeCredentials> Credentials(const domain::ProxyNode& node);
  errs::Error TriggerPlanner();

 private:
  errs::Error apply(domain::ProxyNode& node, const NodeInput& input);
  errs::Result<std::unique_ptr<drivers::ProxyDriver>> challengeDriver(std::uint64_t nodeID);

  std::shared_ptr<storage::repositories::ProxyNodeRepository> nodes_;
  std::shared_ptr<storage::repositories::SiteRepository> sites_;
  std::shared_ptr<storage::repositories::ManagedObjectRepository> objects_;
  std::shared_ptr<Planner> planner_;
  crypto::Box box_;
  Clock now_;
  DriverFactories factories_;
};

class DNSNodeService {
 public:
  DNSNodeService(std::shared_ptr<storage::repositories::DNSNodeRepository> nodes,
                 std::shared_ptr<storage::repositories::SiteRepository> sites,
                 std::shared_ptr<storage::repositories::ManagedObjectRepository> objects, crypto::Box box,
                 Clock clock = nullptr, DriverFactories factories = DriverFactories::Standard());

  errs::Result<std::vector<domain::DNSNode>> List();
  errs::Result<domain::DNSNode> Get(std::uint64_t id);
  errs::Result<domain::DNSNode> Create(const NodeInput& input);
  errs::Result<domain::DNSNode> Update(std::uint64_t id, const NodeInput& input);
  errs::Error Delete(std::uint64_t id);
  errs::Result<NodeTest<domain::DNSNode>> Test(const lifecycle::Context& ctx, std::uint64_t id);

 private:
  std::shared_ptr<storage::repositories::DNSNodeRepository> nodes_;
  std::shared_ptr<storage::repositories::SiteRepository> sites_;
  std::shared_ptr<storage::repositories::ManagedObjectRepository> objects_;
  crypto::Box box_;
  Clock now_;
  DriverFactories factories_;
};

// The stored form of the sealed credentials (before sealing): {"username":…,"password":…}.
std::string EncodeCredentials(const NodeCredentials& credentials);

// The endpoint as stored: trimmed, every trailing "/" removed; errors.node.endpoint_incomplete
// when it is no URL with a host, errors.node.endpoint_scheme unless http or https.
errs::Result<std::string> ValidateEndpoint(std::string_view endpoint);

}  // namespace vyr::core::services
