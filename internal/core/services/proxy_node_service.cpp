/*
 * Manages proxy nodes and talks to them through drivers. Create and Update run the input through
 * apply, store the node under an audit and then ask the planner for changes. Test, the challenge
 * methods and Latencies load nodes, build a driver from the stored credentials and query or change
 * the node itself. Test saves only what the probe found, and Latencies merges cached statistics of
 * all nodes into one map by backend name.
 */
#include "internal/core/services/proxy_node_service.hpp"

#include "internal/core/services/hostnames.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/drivers/factory.hpp"
#include "internal/drivers/haproxy/base_config.hpp"
#include "internal/text/quote.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {

namespace repos = storage::repositories;
using lifecycle::Context;

// Repositories and planner are only referred to and must outlive the service; the box, clock and
// factories are moved in and owned.
ProxyNodeService::ProxyNodeService(repos::ProxyNodeRepository& nodes, repos::SiteRepository& sites,
                                   repos::ManagedObjectRepository& objects, Planner& planner, crypto::Box box,
                                   Clock clock, DriverFactories factories)
    : nodes_(nodes),
      sites_(sites),
      objects_(objects),
      planner_(&planner),
      box_(std::move(box)),
      now_(OrSystemClock(std::move(clock))),
      factories_(std::move(factories)) {}

errs::Result<std::vector<domain::ProxyNode>> ProxyNodeService::List() {
  VYR_ASSIGN_OR_RETURN(auto nodes, nodes_.FindAll());
  for (auto& n : nodes) ShowUsername(box_, n);
  return nodes;
}

// Update loads through the repository instead of this method, so what it saves has not been
// through ShowUsername.
errs::Result<domain::ProxyNode> ProxyNodeService::Get(std::uint64_t id) {
  auto node = nodes_.FindByID(id);
  if (node) ShowUsername(box_, *node);
  return node;
}

// Writes into node as it goes, so a failure can leave it half changed. Both callers return at once
// in that case and store nothing.
errs::Error ProxyNodeService::apply(domain::ProxyNode& node, const NodeInput& input) {
  VYR_TRY(ApplyNodeInput(node, drivers::NodeClass::Proxy, sites_, box_, input));
  const std::string v4 = text::TrimSpace(input.AdvertisedIPv4);
  const std::string v6 = text::TrimSpace(input.AdvertisedIPv6);
  // One address family is enough, and blanks count as empty. Only the advertised pair has this
  // requirement.
  if (v4.empty() && v6.empty()) return Invalid("errors.proxy_node.address_required");
  // Holds references, so assigning to outV4 and outV6 in the loop writes straight into the node.
  struct Pair {
    const std::string& inV4;
    const std::string& inV6;
    std::string& outV4;
    std::string& outV6;
  };
  for (const Pair& p : {Pair{input.AdvertisedIPv4, input.AdvertisedIPv6, node.AdvertisedIPv4, node.AdvertisedIPv6},
                        Pair{input.PublicIPv4, input.PublicIPv6, node.PublicIPv4, node.PublicIPv6},
                        Pair{input.AdvertisedIPv4Secondary, input.AdvertisedIPv6Secondary, node.AdvertisedIPv4Secondary,
                             node.AdvertisedIPv6Secondary}}) {
    std::string a = text::TrimSpace(p.inV4), b = text::TrimSpace(p.inV6);
    VYR_TRY(ValidateIPv4(a));
    VYR_TRY(ValidateIPv6(b));
    p.outV4 = DottedIPv4(a);
    p.outV6 = std::move(b);
  }
  node.FailoverDisabled = input.FailoverDisabled;
  return {};
}

errs::Result<domain::ProxyNode> ProxyNodeService::Create(const NodeInput& input,
                                                         const ChangeAudit<domain::ProxyNode>& audit) {
  domain::ProxyNode node;
  VYR_TRY(apply(node, input));
  // Nothing has contacted the node yet, so its state stays unknown until a probe reports one.
  node.Status = domain::kStatusUnknown;
  VYR_ASSIGN_OR_RETURN(auto stored, StoreAudited(audit, [&]() -> errs::Result<domain::ProxyNode> {
                         VYR_TRY(nodes_.Create(node));
                         return node;
                       }));
  // The node is already stored at this point; a planning error is returned in its place but does
  // not undo the write.
  VYR_TRY(TriggerPlanner());
  return stored;
}

errs::Result<domain::ProxyNode> ProxyNodeService::Update(std::uint64_t id, const NodeInput& input,
                                                         const ChangeAudit<domain::ProxyNode>& audit) {
  // Editing starts from the stored record, so fields the input does not cover keep their values.
  // An unknown ID ends here.
  VYR_ASSIGN_OR_RETURN(auto node, nodes_.FindByID(id));
  VYR_TRY(apply(node, input));
  VYR_ASSIGN_OR_RETURN(auto stored, StoreAudited(audit, [&]() -> errs::Result<domain::ProxyNode> {
                         // The operator's columns only: a status a cycle saves meanwhile stays.
                         VYR_TRY(nodes_.SaveEdit(node));
                         return node;
                       }));
  VYR_TRY(TriggerPlanner());
  return stored;
}

errs::Error ProxyNodeService::Delete(std::uint64_t id, const DeletionAudit& audit) {
  // Both deletions run inside one audited step, and the first error ends it. The ID serves the
  // audit only; the caller gets just the error.
  return StoreAudited(audit,
                      [&]() -> errs::Result<std::uint64_t> {
                        VYR_TRY(nodes_.Delete(id));
                        VYR_TRY(objects_.DeleteForNode("proxy", id));
                        return id;
                      })
      .error();
}

// A failed probe is not a failed call: its error travels inside the NodeTest next to the updated
// node. The call itself fails only when loading, building the driver or saving does.
errs::Result<NodeTest<domain::ProxyNode>> ProxyNodeService::Test(const Context& ctx, std::uint64_t id) {
  VYR_ASSIGN_OR_RETURN(auto node, Get(id));
  VYR_ASSIGN_OR_RETURN(auto driver, ProxyDriverFor(box_, node, factories_));
  auto info = driver->Probe(ctx);
  // A failed probe is treated as a blank answer, which leaves the version and the hint empty.
  const drivers::ProxyInfo answer = info ? *info : drivers::ProxyInfo{};
  StateAfterProbe(node, answer.Version, info.error(), now_());
  node.BaseConfigOK = info.ok() && answer.BaseConfigOK;
  node.BaseConfigHint = answer.Hint;
  // Must follow StateAfterProbe, since it overrides the status set there: a node that answers but
  // lacks the right base configuration is degraded.
  if (info.ok() && !answer.BaseConfigOK) node.Status = domain::kStatusDegraded;
  // Only the probe's columns, so an edit saved meanwhile survives the test.
  VYR_TRY(nodes_.SaveStatus(node));
  return NodeTest<domain::ProxyNode>{std::move(node), info.error()};
}

errs::Result<std::unique_ptr<drivers::ProxyDriver>> ProxyNodeService::challengeDriver(std::uint64_t nodeID) {
  auto node = nodes_.FindByID(nodeID);
  if (!node) return errs::Errorf(node.error(), "proxy for the http challenge: {}", node.error().text());
  return ProxyDriverFor(box_, *node, factories_);
}

// The key authorization must be the token, a dot and a base64url part. For token "abc", "abc.XYZ"
// passes, while "abd.XYZ", "abc" and "abc.X.Z" are refused.
errs::Error ProxyNodeService::PutChallenge(const Context& ctx, std::uint64_t nodeID, std::string_view token,
                                           std::string_view keyAuthorization) {
  // Tokens are base64url (RFC 8555) and the node finds them as one path segment; anything
  // else from the ACME server never reaches the node's map.
  auto base64url = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                             std::string_view::npos;
  };
  const auto dot = keyAuthorization.find('.');
  // The order of these tests matters. Without a dot, substr(0, dot) is the whole text and can
  // equal the token, so the npos test has to come before dot + 1 is used.
  if (!base64url(token) || keyAuthorization.substr(0, dot) != token || dot == std::string_view::npos ||
      !base64url(keyAuthorization.substr(dot + 1))) {
    return errs::Newf("http challenge token {} is not a base64url token", text::Quote(token));
  }
  VYR_ASSIGN_OR_RETURN(auto driver, challengeDriver(nodeID));
  return driver->SetMapEntry(ctx, drivers::haproxy::kACMEMap, token, keyAuthorization);
}

errs::Error ProxyNodeService::DeleteChallenge(const Context& ctx, std::uint64_t nodeID, std::string_view token) {
  VYR_ASSIGN_OR_RETURN(auto driver, challengeDriver(nodeID));
  return driver->DeleteMapEntry(ctx, drivers::haproxy::kACMEMap, token);
}

// A node that gives no statistics is skipped, so one unreachable proxy does not hide the others.
// Only a failure to list the nodes is an error.
errs::Result<std::map<std::string, drivers::BackendStat>> ProxyNodeService::Latencies(const Context& ctx) {
  VYR_ASSIGN_OR_RETURN(auto nodes, nodes_.FindAll());
  std::map<std::string, drivers::BackendStat> merged;
  for (const auto& node : nodes) {
    // Changes with the address, the credentials or the TLS setting, so statistics cached under old
    // settings can be told apart.
    const std::string fingerprint = node.EndpointURL + "\n" + node.Credentials + (node.TLSVerify ? "\n1" : "\n0");
    auto stats = stats_.Get(node.ID, fingerprint, [&]() -> NodeStatsCache::Stats {
      auto driver = ProxyDriverFor(box_, node, factories_);
      if (!driver) return std::nullopt;
      auto answer = (*driver)->NativeStats(ctx);
      if (!answer) return std::nullopt;
      return std::move(*answer);
    });
    if (!stats) continue;
    for (auto& stat : *stats) {
      auto it = merged.find(stat.Name);
      if (it == merged.end()) {
        merged.emplace(stat.Name, std::move(stat));
        continue;
      }
      // Example: 5 requests at 20 beat 0 requests at 90, although slower otherwise wins. If both
      // nodes served, 35 replaces 20. On a full tie the earlier node's entry stays.
      const bool newServes = stat.Requests > 0, oldServes = it->second.Requests > 0;
      // A node that served the backend tells more than one that did not; between equals the
      // slower answer is the one worth showing.
      if ((newServes && !oldServes) || (newServes == oldServes && stat.RTime > it->second.RTime)) {
        it->second = std::move(stat);
      }
    }
  }
  return merged;
}

errs::Result<NodeCredentials> ProxyNodeService::Credentials(const domain::ProxyNode& node) {
  return OpenCredentials(box_, node.Credentials);
}

errs::Error ProxyNodeService::TriggerPlanner() { return planner_->PlanChanges(); }

}  // namespace vyr::core::services
