#pragma once
// The configuration export: one indented JSON document of the whole desired configuration
// (sites, nodes, hosts, pools, IP groups, certificates, ACME accounts, DNS-provider
// credentials) for documentation and review. It holds no secret: records that carry
// credentials, keys or addresses that are not configuration are written as reduced objects,
// and IP-group passwords are emptied. There is no import of this document.

#include <memory>
#include <string>

#include "internal/core/services/clock.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::services {

inline constexpr std::string_view kExportVersion = "1";
inline constexpr std::string_view kExportHint =
    "Export without secrets — credentials, keys and tokens are intentionally omitted";

struct ExportRepositories {
  storage::repositories::SiteRepository& sites;
  storage::repositories::ProxyNodeRepository& proxies;
  storage::repositories::DNSNodeRepository& dns;
  storage::repositories::ProxyHostRepository& hosts;
  storage::repositories::BackendPoolRepository& pools;
  storage::repositories::IPGroupRepository& groups;
  storage::repositories::CertificateRepository& certs;
  storage::repositories::ACMEAccountRepository& accounts;
  storage::repositories::DNSProviderCredentialRepository& provider;
};

class ExportService {
 public:
  explicit ExportService(ExportRepositories repos, Clock clock = nullptr);

  // The document, indented with two blanks; the first loading error ends the export.
  errs::Result<std::string> JSON();

 private:
  ExportRepositories repos_;
  Clock now_;
};

}  // namespace vyr::core::services
