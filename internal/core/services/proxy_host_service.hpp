#pragma once
// Proxy hosts, the published services: the operator's input checked and normalised in a
// fixed order (first fault refused), stored with its site links and per-site address
// overrides, then planned. Also the pool names and the fetching of a target's certificate
// chain for pinning.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/publishing.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/core/services/planned.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::lifecycle {
class Context;
}

namespace vyr::core::services {

struct OverrideInput {
  std::uint64_t SiteID = 0;
  std::string IPv4;
  std::string IPv6;
};

const json::Fields& FieldsOf(const OverrideInput*);

// Optional members absent mean: booleans true, ids none. The value groups are the record's own.
struct ProxyHostInput : domain::HostFeatures, domain::SecurityFeatures {
  std::string Hostname;
  std::vector<std::string> Aliases;
  std::optional<bool> Enabled;
  std::int64_t CustomPort = 0;
  std::vector<std::uint64_t> SiteIDs;  // empty: all sites
  std::optional<std::uint64_t> PoolID;
  std::string TargetAddress;
  std::int64_t TargetPort = 0;
  std::string BackendProtocol;
  std::string BackendTLSMode;
  std::string PinnedPEM;
  std::vector<domain::HostHeader> Headers;
  std::vector<domain::PathRule> PathRules;
  std::optional<bool> ForceHTTPS;
  bool HSTS = false;
  bool SecurityHeaders = false;
  bool WebSocket = false;
  std::optional<bool> HTTP2;
  std::optional<std::uint64_t> SecurityProfileID;
  std::optional<std::uint64_t> ErrorProfileID;
  bool GeoBlockEnabled = false;
  std::string GeoBlockMode;
  std::string GeoCountries;
  domain::BackendOptions Options;
  std::optional<bool> DNSEnabled;
  std::int64_t DNSTTLSeconds = 0;
  std::optional<std::uint64_t> CertificateID;
  std::optional<std::uint64_t> IPGroupID;
  std::int64_t RateLimitPer10s = 0;
  std::vector<OverrideInput> Overrides;
};

// The members of a host's request body, read into its input.
const json::Fields& FieldsOf(const ProxyHostInput*);

// The input that reproduces a stored host (the rollback of an audit entry): every flag given
// explicitly, the pin by its PEM, the sites by id (none for all sites).
ProxyHostInput InputOf(const domain::ProxyHost& host);

struct ProxyHostRepositories {
  storage::repositories::ProxyHostRepository& hosts;
  storage::repositories::BackendPoolRepository& pools;
  storage::repositories::SiteRepository& sites;
  storage::repositories::CertificateRepository& certificates;
  storage::repositories::IPGroupRepository& ipGroups;
  storage::repositories::SecurityProfileRepository& securityProfiles;
};

class ProxyHostService {
 public:
  ProxyHostService(ProxyHostRepositories repos, Planner& planner);

  // Ordered by host name, with sites, overrides and security profile.
  errs::Result<std::vector<domain::ProxyHost>> List();
  // When the latest change to any host was stored, by this process or another; none: no host.
  errs::Result<std::optional<domain::Time>> LatestChange();
  errs::Result<domain::ProxyHost> Get(std::uint64_t id);
  // `audit`'s entry is written with the stored host, before the plan runs.
  errs::Result<Planned<domain::ProxyHost>> Create(const ProxyHostInput& input,
                                                  const ChangeAudit<domain::ProxyHost>& audit = {});
  errs::Result<Planned<domain::ProxyHost>> Update(std::uint64_t id, const ProxyHostInput& input,
                                                  const ChangeAudit<domain::ProxyHost>& audit = {});
  // The planner's error after a successful deletion.
  errs::Error Delete(std::uint64_t id, const DeletionAudit& audit = {});
  errs::Result<std::map<std::uint64_t, std::string>> PoolNames();
  // The chain the target presents, as a pin; nothing is stored.
  errs::Result<domain::PinnedCertificate> FetchTargetCertificate(const lifecycle::Context& ctx,
                                                                 std::string_view address, std::int64_t port);

 private:
  errs::Error checkNameFree(const std::string& name, std::int64_t port, std::uint64_t id);
  errs::Result<std::vector<domain::Site>> apply(domain::ProxyHost& host, const ProxyHostInput& in);
  errs::Error applyTarget(domain::ProxyHost& host, const ProxyHostInput& in);
  errs::Result<std::vector<domain::Site>> linkedSites(const ProxyHostInput& in, std::vector<domain::Site>& all);
  errs::Error applyReferences(domain::ProxyHost& host, const ProxyHostInput& in);
  // The stored host in its result form (sites, overrides and security profile loaded as the
  // repository loads them); `readBack` says whether it could be read back.
  domain::ProxyHost reloaded(domain::ProxyHost host, bool& readBack);
  Planned<domain::ProxyHost> planned(domain::ProxyHost host, bool readBack);

  ProxyHostRepositories repos_;
  Planner* planner_;
};

// The header rules kept (trimmed, blank ones dropped), or the first fault.
errs::Result<std::vector<domain::HostHeader>> ValidatedHeaders(const std::vector<domain::HostHeader>& headers);

// The target's TLS mode and pin for a host with its own target (protocol already set).
errs::Error ApplyTargetTLS(domain::ProxyHost& host, std::string_view mode, std::string_view pinnedPEM);

// The overrides kept (both addresses trimmed, blank ones dropped), or the first fault.
errs::Result<std::vector<domain::ProxyHostOverride>> ValidatedOverrides(const std::vector<OverrideInput>& overrides,
                                                                        const std::vector<domain::Site>& sites);

}  // namespace vyr::core::services
