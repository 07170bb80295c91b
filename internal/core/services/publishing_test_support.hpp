#pragma once
// Fixture of the publishing service tests: a migrated in-memory database through the real
// repositories, a planner double that counts its calls and fails on demand, and a helper
// that reads a refusal's key and parameters (KeyOf and TestBox come with the identity one).

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/services/identity_test_support.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/identity.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::services::testing {

namespace repos = storage::repositories;

class FakePlanner final : public Planner {
 public:
  errs::Error Plan() override {
    ++calls;
    return fail;
  }
  std::atomic<int> calls{0};
  errs::Error fail;
};

// "key" or "key name=value ..." with the parameters in name order; "ok" for no error.
inline std::string Refusal(const errs::Error& err) {
  if (err.ok()) return "ok";
  const i18n::Message* m = nullptr;
  if (const auto* v = AsValidationError(err)) m = &v->message();
  else if (const auto* c = i18n::AsMessageError(err)) m = &c->message();
  if (!m) return err.text();
  std::string out = m->Key;
  for (const auto& [name, value] : m->Params) out += " " + name + "=" + value.String();
  return out;
}

struct PublishingFixture : ::testing::Test {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::ProxyHostRepository> hosts = repos::NewProxyHostRepository(db);
  std::shared_ptr<repos::BackendPoolRepository> pools = repos::NewBackendPoolRepository(db);
  std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(db);
  std::shared_ptr<repos::CertificateRepository> certificates = repos::NewCertificateRepository(db);
  std::shared_ptr<repos::IPGroupRepository> groups = repos::NewIPGroupRepository(db);
  std::shared_ptr<repos::ProfileRepository> profiles = repos::NewProfileRepository(db);
  std::shared_ptr<repos::SecurityProfileRepository> securityProfiles = repos::NewSecurityProfileRepository(db);
  std::shared_ptr<repos::ErrorProfileRepository> errorProfiles = repos::NewErrorProfileRepository(db);
  std::shared_ptr<repos::AuditRepository> audits = repos::NewAuditRepository(db);
  std::shared_ptr<FakePlanner> planner = std::make_shared<FakePlanner>();

  domain::Site AddSite(const std::string& name) {
    domain::Site s;
    s.Name = name;
    s.FailoverMode = "active_active";
    EXPECT_OK(sites->Create(s)) << name;
    return s;
  }

  // A stored group with one network; users are stored as given (already sealed or not).
  domain::IPGroup AddGroup(const std::string& name) {
    domain::IPGroup g;
    g.Name = name;
    g.CIDRs = R"(["10.0.0.0/8"])";
    g.AuthMode = "ip_only";
    EXPECT_OK(groups->Create(g)) << name;
    return g;
  }

  domain::Certificate AddCertificate(const std::string& name) {
    domain::Certificate c;
    c.Name = name;
    c.Domains = "[]";
    c.Source = "upload";
    c.Status = "active";
    EXPECT_OK(certificates->Create(c)) << name;
    return c;
  }
};

}  // namespace vyr::core::services::testing
