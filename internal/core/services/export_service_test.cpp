/*
 * Checks the export as a reader would see it, from a migrated in-memory database with seeded
 * records. Each test stores records through the repositories, calls Export() and compares the
 * parsed document, which ignores spacing and member order. Whatever parsing hides, such as order,
 * escapes and leaked secrets, is checked on the raw text that Export() keeps in the fixture.
 * Secret values carry recognisable fragments, mostly the prefix "sealed-", so that one search over
 * the text covers all sections.
 */
#include "internal/core/services/export_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "internal/core/services/identity_test_support.hpp"
#include "internal/errs/errs_test_support.hpp"
#include "internal/storage/bootstrap/bootstrap.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"
#include "internal/text/timefmt.hpp"

namespace vyr::core::services {
namespace {

namespace repos = storage::repositories;
using nlohmann::json;

struct ExportServiceTest : ::testing::Test {
  // Each test therefore starts with one IP group, "Internal", already stored, and the group
  // sections below count it. The banner stream only takes what Seed prints.
  void SetUp() override {
    ASSERT_OK(storage::bootstrap::EnsureRoles(db));
    std::ostringstream banner;
    ASSERT_OK(storage::bootstrap::Seed(db, "first-admin-password", banner));
  }

  // Leaves the raw text in `text` for later searches. When the export fails, the expectation
  // records the error and parsing the empty text then throws, so the test does not go on with a
  // missing document.
  json Export() {
    auto doc = service.JSON();
    EXPECT_TRUE(doc.ok()) << doc.error().text();
    text = doc.ok() ? *doc : "";
    return json::parse(text);
  }
  std::uint64_t AddSite(const std::string& name) {
    domain::Site s;
    s.Name = name;
    s.FailoverMode = "active_active";
    EXPECT_OK(repo.sites.Create(s));
    return s.ID;
  }

  // Declaration order matters from here on: the repositories are built from db, repo binds
  // references to them, and service takes repo. Members are destroyed in reverse, so nothing
  // outlives what it refers to.
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::unique_ptr<repos::SiteRepository> sitesRepo = repos::NewSiteRepository(db);
  std::unique_ptr<repos::ProxyNodeRepository> proxiesRepo = repos::NewProxyNodeRepository(db);
  std::unique_ptr<repos::DNSNodeRepository> dnsRepo = repos::NewDNSNodeRepository(db);
  std::unique_ptr<repos::ProxyHostRepository> hostsRepo = repos::NewProxyHostRepository(db);
  std::unique_ptr<repos::BackendPoolRepository> poolsRepo = repos::NewBackendPoolRepository(db);
  std::unique_ptr<repos::IPGroupRepository> groupsRepo = repos::NewIPGroupRepository(db);
  std::unique_ptr<repos::CertificateRepository> certsRepo = repos::NewCertificateRepository(db);
  std::unique_ptr<repos::ACMEAccountRepository> accountsRepo = repos::NewACMEAccountRepository(db);
  std::unique_ptr<repos::DNSProviderCredentialRepository> providerRepo = repos::NewDNSProviderCredentialRepository(db);
  ExportRepositories repo{*sitesRepo,  *proxiesRepo, *dnsRepo,      *hostsRepo,   *poolsRepo,
                          *groupsRepo, *certsRepo,   *accountsRepo, *providerRepo};
  // The quarter second shows that fractions of a second survive formatting. The clock reads this
  // member at each call.
  domain::Time fixed = *text::ParseRFC3339("2026-12-16T09:30:00.25Z");
  ExportService service{repo, [this] { return fixed; }};
  std::string text;
};

TEST_F(ExportServiceTest, FreshInstallationHoldsTheSeededRecordsAndNullSections) {
  json doc = Export();
  std::vector<std::string> members;
  for (auto it = doc.begin(); it != doc.end(); ++it) members.push_back(it.key());
  // nlohmann sorts; the text keeps the order the document is written in.
  const std::vector<std::string> order = {"version",   "created",      "hint",          "sites",
                                          "proxies",   "resolver",     "hosts",         "pools",
                                          "ip_groups", "certificates", "acme_accounts", "dns_provider"};
  // Each section must start behind the previous one. The first name passes because "version"
  // begins at offset 4, after the brace, the line break and two blanks.
  std::size_t at = 0;
  for (const auto& name : order) {
    const auto pos = text.find("\"" + name + "\":");
    ASSERT_NE(pos, std::string::npos) << name;
    EXPECT_GT(pos, at) << name;
    at = pos;
  }
  // The loop would not notice a thirteenth member; the count does.
  EXPECT_EQ(members.size(), order.size());
  EXPECT_EQ(doc["version"], "1");
  EXPECT_EQ(doc["hint"], "Export without secrets — credentials, keys and tokens are intentionally omitted");
  // Compares points in time and not texts, so the offset the time is written with does not matter.
  auto created = text::ParseRFC3339(doc["created"].get<std::string>());
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, fixed);
  EXPECT_EQ(doc["sites"], json::array());
  EXPECT_EQ(doc["hosts"], json::array());
  EXPECT_EQ(doc["pools"], json::array());
  ASSERT_EQ(doc["ip_groups"].size(), 1u);
  EXPECT_EQ(doc["ip_groups"][0]["name"], "Internal");
  // The users are stored as JSON text inside a string, hence the text "[]" and not an array.
  EXPECT_EQ(doc["ip_groups"][0]["basic_auth_users"], "[]");
  // These five sections hold reduced objects and are null when empty, unlike the three arrays
  // above.
  for (const char* section : {"proxies", "resolver", "certificates", "acme_accounts", "dns_provider"}) {
    EXPECT_TRUE(doc[section].is_null()) << section;
  }
  // Two blanks per level, no trailing newline.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"version\": \"1\"");
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ExportServiceTest, ProxyNodesAreReducedWithVRRPAndSecondAddressesOnlyWhenSet) {
  const auto site = AddSite("Berlin");
  domain::ProxyNode pair;
  pair.SiteID = site;
  pair.Name = "edge-a";
  pair.Type = "haproxy";
  pair.EndpointURL = "https://10.0.0.5:5555";
  // The prefix is what the search at the end of the test looks for.
  pair.Credentials = "sealed-credentials-text";
  pair.AdvertisedIPv4 = "192.0.2.10";
  pair.AdvertisedIPv6 = "2001:db8::10";
  pair.AdvertisedIPv4Secondary = "192.0.2.11";
  pair.AdvertisedIPv6Secondary = "2001:db8::11";
  // This address and the maintenance flag are set only to prove that they stay out. The address is
  // searched for below, and an extra member would break the exact comparison.
  pair.PublicIPv4 = "203.0.113.10";
  pair.MaintenanceMode = true;
  pair.FailoverDisabled = true;
  ASSERT_OK(repo.proxies.Create(pair));
  domain::ProxyNode single = pair;
  // The copy shares the ID of pair; 0 lets Create store it as a second record.
  single.ID = 0;
  single.Name = "edge-b";
  // The second node must lose both secondary members altogether, not show them as empty strings.
  single.AdvertisedIPv4Secondary.clear();
  single.AdvertisedIPv6Secondary.clear();
  single.FailoverDisabled = false;
  ASSERT_OK(repo.proxies.Create(single));
  domain::DNSNode resolver;
  resolver.SiteID = site;
  resolver.Name = "dns-1";
  resolver.Type = "adguard_home";
  resolver.EndpointURL = "http://10.0.0.53";
  resolver.Credentials = "sealed-dns-credentials";
  ASSERT_OK(repo.dns.Create(resolver));

  json doc = Export();
  // The comparison is exact per object, so a missing member and an additional one both fail it.
  EXPECT_EQ(doc["proxies"], json::parse(R"([
    {"name":"edge-a","site_id":)" + std::to_string(site) +
                                        R"(,"type":"haproxy","endpoint_url":"https://10.0.0.5:5555",
     "ipv4":"192.0.2.10","ipv6":"2001:db8::10","ipv4_secondary":"192.0.2.11","ipv6_secondary":"2001:db8::11","vrrp":true},
    {"name":"edge-b","site_id":)" + std::to_string(site) +
                                        R"(,"type":"haproxy","endpoint_url":"https://10.0.0.5:5555",
     "ipv4":"192.0.2.10","ipv6":"2001:db8::10","vrrp":false}])"));
  EXPECT_EQ(doc["resolver"], json::parse(R"([{"name":"dns-1","site_id":)" + std::to_string(site) +
                                         R"(,"type":"adguard_home","endpoint_url":"http://10.0.0.53"}])"));
  ASSERT_EQ(doc["sites"].size(), 1u);
  EXPECT_EQ(doc["sites"][0]["name"], "Berlin");
  // Searching the whole text also covers sections this test does not compare.
  EXPECT_EQ(text.find("sealed-"), std::string::npos);
  EXPECT_EQ(text.find("203.0.113.10"), std::string::npos);
}

TEST_F(ExportServiceTest, CertificatesAccountsAndCredentialsAreReduced) {
  domain::ACMEAccount account;
  account.Name = "letsencrypt";
  account.DirectoryURL = "https://acme.example.test/dir";
  account.Email = "ops@example.test";
  // This and the two sealed values below have no place in the reduced account.
  account.EABKid = "kid-1";
  account.EABHMAC = "sealed-eab";
  account.AccountKeyPEM = "sealed-account-key";
  ASSERT_OK(repo.accounts.Create(account));
  domain::DNSProviderCredential credential;
  // The angle brackets and the ampersand are there for the escaping check further down.
  credential.Name = "cloud <dns> & co";
  credential.Provider = "cloudflare";
  credential.Values = "sealed-values";
  ASSERT_OK(repo.provider.Create(credential));
  domain::Certificate ordered;
  // Created first but expected second: the names are chosen so that name order differs from
  // creation order, and the export must list "a-uploaded" first.
  ordered.Name = "b-ordered";
  ordered.Domains = R"(["example.test","*.example.test"])";
  ordered.Source = "acme";
  // Links the certificate to the account and the credential. Neither link appears in the expected
  // object.
  ordered.ACMEAccountID = account.ID;
  ordered.DNSProviderCredentialID = credential.ID;
  ordered.KeyType = "ec384";
  ordered.Profile = "shortlived";
  ASSERT_OK(repo.certs.Create(ordered));
  domain::Certificate uploaded;
  uploaded.Name = "a-uploaded";
  // Not JSON at all, so the export must give null for the domains and still succeed.
  uploaded.Domains = "not a list";
  uploaded.Source = "upload";
  uploaded.CertPEM = "-----BEGIN CERTIFICATE-----";
  uploaded.PrivateKeyPEM = "sealed-private-key";
  uploaded.SerialNumber = "0badcafe";
  ASSERT_OK(repo.certs.Create(uploaded));
  uploaded.KeyType.clear();  // an uploaded certificate names no key type of its own
  // Stores the cleared key type over the created row, so the expected object has no key_type
  // member.
  ASSERT_OK(repo.certs.Update(uploaded));

  json doc = Export();
  EXPECT_EQ(doc["certificates"], json::parse(R"([
    {"name":"a-uploaded","domains":null,"source":"upload"},
    {"name":"b-ordered","domains":["example.test","*.example.test"],"source":"acme","key_type":"ec384","profile":"shortlived"}])"));
  EXPECT_EQ(
      doc["acme_accounts"],
      json::parse(
          R"([{"name":"letsencrypt","directory_url":"https://acme.example.test/dir","email":"ops@example.test"}])"));
  EXPECT_EQ(doc["dns_provider"], json::parse(R"([{"name":"cloud <dns> & co","provider":"cloudflare"}])"));
  EXPECT_NE(text.find(R"("cloud \u003cdns\u003e \u0026 co")"), std::string::npos);
  // Each fragment stems from a field set above: the sealed values, the key ID, the certificate
  // text and the serial number.
  for (const char* hidden : {"sealed-", "kid-1", "BEGIN CERTIFICATE", "0badcafe"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(ExportServiceTest, IPGroupUsersKeepTheirNamesWithEmptyPasswords) {
  domain::IPGroup group;
  group.Name = "Staff";
  group.CIDRs = R"(["192.0.2.0/24"])";
  group.AuthMode = "or";
  group.BasicAuthUsers = R"([{"username":"alice","password":"sealed-password-of-alice"}])";
  ASSERT_OK(repo.groups.Create(group));

  json doc = Export();
  // The seeded "Internal" is at index 0 and the new group at index 1.
  ASSERT_EQ(doc["ip_groups"].size(), 2u);
  EXPECT_EQ(doc["ip_groups"][1]["name"], "Staff");
  // The member is a string holding JSON, so it is parsed a second time; this keeps the check free
  // of its spacing and member order.
  EXPECT_EQ(json::parse(doc["ip_groups"][1]["basic_auth_users"].get<std::string>()),
            json::parse(R"([{"username":"alice","password":""}])"));
  EXPECT_EQ(text.find("sealed-password-of-alice"), std::string::npos);
}

TEST_F(ExportServiceTest, ALoadingErrorEndsTheExport) {
  // This table is read by the last of the nine queries, so eight sections are already loaded when
  // the error comes, and still no partial document may be returned.
  ASSERT_OK(db.Exec("DROP TABLE dns_provider_credentials"));
  auto doc = service.JSON();
  ASSERT_FALSE(doc.ok());
  // The error has to keep the cause, here the name of the missing table.
  EXPECT_NE(doc.error().text().find("dns_provider_credentials"), std::string::npos) << doc.error().text();
}

}  // namespace
}  // namespace vyr::core::services
