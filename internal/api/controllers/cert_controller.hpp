#pragma once
// Certificates (stored, ordered, renewed, uploaded), ACME accounts, DNS-provider credentials
// and the catalogue of provider forms. Orders answer 202 at once: their outcome shows later
// in the certificate's status and last error. Views and audit images never hold a secret.

#include <memory>

#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/router/routes.hpp"
#include "internal/core/services/acme_account_service.hpp"
#include "internal/core/services/cert_service.hpp"

namespace vyr::api::controllers {

class CertController {
 public:
  CertController(core::services::CertService& certs, core::services::ACMEAccountService& accounts,
                 core::services::DNSProviderService& providers, std::shared_ptr<AuditLog> audit)
      : certs_(&certs), accounts_(&accounts), providers_(&providers), audit_(std::move(audit)) {}

  errs::Error List(Context& c);
  errs::Error Get(Context& c);
  errs::Error Create(Context& c);
  errs::Error Update(Context& c);
  errs::Error Delete(Context& c);
  errs::Error Order(Context& c);
  errs::Error Renew(Context& c);
  errs::Error Upload(Context& c);

  errs::Error ListAccounts(Context& c);
  errs::Error CreateAccount(Context& c);
  errs::Error UpdateAccount(Context& c);
  errs::Error DeleteAccount(Context& c);

  errs::Error ListProvider(Context& c);
  errs::Error ProviderCatalog(Context& c);
  errs::Error CreateProvider(Context& c);
  errs::Error UpdateProvider(Context& c);
  errs::Error DeleteProvider(Context& c);

  static void Routes(const Group& api, std::shared_ptr<CertController> self);

 private:
  core::services::CertService* certs_;
  core::services::ACMEAccountService* accounts_;
  core::services::DNSProviderService* providers_;
  std::shared_ptr<AuditLog> audit_;
};

}  // namespace vyr::api::controllers
