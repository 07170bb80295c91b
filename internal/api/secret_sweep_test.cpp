// No answer of the API gives a stored secret back. A populated system (nodes with
// credentials, IP groups with passwords, a user with two-factor sign-in, an API key, an ACME
// account with external account binding, DNS-provider values, alert and backup settings with
// passwords, a certificate with its key) is read through every GET route of the table; every
// text of every answer, of the configuration export and of the audit log's before and after
// images is searched for each secret, plain or as stored.
//
// kSweptRoutes must name every GET route of the table: a new GET route fails the coverage
// test until it joins the sweep.

#include <set>

#include "internal/api/ops_test_support.hpp"
#include "internal/core/services/identity/totp.hpp"

namespace vyr::api::testing {
namespace {

struct SweptRoute {
  const char* pattern;  // as the route table holds it
  const char* target;   // the request, "{name}" replaced by the id of the record of that name
};

const SweptRoute kSweptRoutes[] = {
    {"/metrics", "/metrics"},
    {"/api/v1/openapi.json", "/api/v1/openapi.json"},
    {"/docs", "/docs"},
    {"/api/v1/docs", "/api/v1/docs"},
    {"/api/v1/health", "/api/v1/health"},
    {"/api/v1/system/info", "/api/v1/system/info"},
    {"/api/v1/auth/me", "/api/v1/auth/me"},
    {"/api/v1/account", "/api/v1/account"},
    {"/api/v1/users", "/api/v1/users"},
    {"/api/v1/users/:id", "/api/v1/users/{user}"},
    {"/api/v1/roles", "/api/v1/roles"},
    {"/api/v1/apikeys", "/api/v1/apikeys"},
    {"/api/v1/sites", "/api/v1/sites"},
    {"/api/v1/sites/:id", "/api/v1/sites/{site}"},
    {"/api/v1/proxy-nodes", "/api/v1/proxy-nodes"},
    {"/api/v1/dns-nodes", "/api/v1/dns-nodes"},
    {"/api/v1/dns-records", "/api/v1/dns-records"},
    {"/api/v1/pools", "/api/v1/pools"},
    {"/api/v1/pools/:id", "/api/v1/pools/{pool}"},
    {"/api/v1/hosts", "/api/v1/hosts"},
    {"/api/v1/hosts/metrics", "/api/v1/hosts/metrics"},
    {"/api/v1/hosts/:id", "/api/v1/hosts/{host}"},
    {"/api/v1/sync", "/api/v1/sync"},
    {"/api/v1/sync/summary", "/api/v1/sync/summary"},
    {"/api/v1/sync/hosts", "/api/v1/sync/hosts"},
    {"/api/v1/events", "/api/v1/events"},
    {"/api/v1/audit", "/api/v1/audit"},
    {"/api/v1/audit/:id", "/api/v1/audit/{audit}"},
    {"/api/v1/ip-groups", "/api/v1/ip-groups"},
    {"/api/v1/ip-groups/:id", "/api/v1/ip-groups/{ipgroup}"},
    {"/api/v1/profiles", "/api/v1/profiles"},
    {"/api/v1/profiles/:id", "/api/v1/profiles/{profile}"},
    {"/api/v1/error-profiles", "/api/v1/error-profiles"},
    {"/api/v1/error-profiles/:id", "/api/v1/error-profiles/{errorprofile}"},
    {"/api/v1/security-profiles", "/api/v1/security-profiles"},
    {"/api/v1/security-profiles/:id", "/api/v1/security-profiles/{securityprofile}"},
    {"/api/v1/settings/export", "/api/v1/settings/export"},
    {"/api/v1/certificates", "/api/v1/certificates"},
    {"/api/v1/certificates/:id", "/api/v1/certificates/{cert}"},
    {"/api/v1/acme-accounts", "/api/v1/acme-accounts"},
    {"/api/v1/dns-providers", "/api/v1/dns-providers"},
    {"/api/v1/dns-providers/catalog", "/api/v1/dns-providers/catalog"},
    {"/api/v1/backup", "/api/v1/backup"},
    {"/api/v1/backup/files", "/api/v1/backup/files"},
    {"/api/v1/settings/alerts", "/api/v1/settings/alerts"},
};

// Every text inside a JSON value, member names included.
void Texts(const json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    // Members that hold JSON text (IP-group users, audit images) are searched inside too.
    auto inner = json::parse(out.back(), nullptr, false);
    if (!inner.is_discarded() && (inner.is_object() || inner.is_array())) Texts(inner, out);
  } else if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      out.push_back(k);
      Texts(child, out);
    }
  } else if (v.is_array()) {
    for (const auto& child : v) Texts(child, out);
  }
}

class SecretSweepTest : public OpsAPITest {
 protected:
  void SetUp() override {
    OpsAPITest::SetUp();
    app = New(MakeDepsWithMachineRoutes());
    Populate();
    CollectStoredSecrets();
  }

  std::string Sealed(const std::string& plain) {
    auto s = box.Seal(plain);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : "";
  }
  // A plain secret the system holds (it must never come back).
  std::string Secret(std::string plain) {
    secrets.insert(plain);
    return plain;
  }

  void Populate() {
    ids["site"] = site("Berlin");
    ids["proxy"] = create("/proxy-nodes", {{"site_id", ids["site"]},
                                           {"name", "edge-1"},
                                           {"type", "haproxy"},
                                           {"endpoint_url", "http://up-proxy:5555"},
                                           {"username", "dataplane-operator"},
                                           {"password", Secret("proxy-node-pass-Q7x")},
                                           {"advertised_ipv4", "192.0.2.10"}});
    // A changed password: the audit entry holds the node before and after.
    Reply changed = as("admin", "PUT", "/api/v1/proxy-nodes/" + std::to_string(ids["proxy"]),
                       json{{"site_id", ids["site"]},
                            {"name", "edge-1"},
                            {"type", "haproxy"},
                            {"endpoint_url", "http://up-proxy:5555"},
                            {"username", "dataplane-operator"},
                            {"password", Secret("proxy-node-pass-R8y")},
                            {"advertised_ipv4", "192.0.2.10"}}
                           .dump());
    EXPECT_EQ(changed.status, 200) << changed.body;
    create("/dns-nodes", {{"site_id", ids["site"]},
                          {"name", "dns-1"},
                          {"type", "adguard_home"},
                          {"endpoint_url", "http://dns-one"},
                          {"username", "adguard-operator"},
                          {"password", Secret("dns-node-pass-K2z")}});
    ids["ipgroup"] = create("/ip-groups",
                            {{"name", "Staff"},
                             {"cidrs", {"192.0.2.0/24"}},
                             {"auth_mode", "or"},
                             {"basic_auth_users", {{{"username", "team"}, {"password", Secret("ipgroup-pass-Z9w")}}}}});
    ids["user"] = create("/users", {{"username", "newbie"},
                                    {"email", "newbie@example.test"},
                                    {"password", Secret("user-pass-Long-4711")},
                                    {"roles", {"viewer"}}});
    Reply key = as("admin", "POST", "/api/v1/apikeys", json{{"name", "ci"}, {"scope", "read"}}.dump());
    EXPECT_EQ(key.status, 201) << key.body;
    Secret(key.doc.value("key", "missing-api-key"));

    // Two-factor sign-in of the manager: the secret and the recovery codes are shown once.
    Reply start = as("manager", "POST", "/api/v1/account/2fa/start", json{{"password", "manager-password"}}.dump());
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string totp = Secret(start.doc.value("secret", ""));
    Reply confirm = as("manager", "POST", "/api/v1/account/2fa/confirm",
                       json{{"code", services::identity::TOTPCode(totp, std::chrono::system_clock::now())}}.dump());
    ASSERT_EQ(confirm.status, 200) << confirm.body;
    for (const auto& code : confirm.doc["recovery_codes"]) Secret(code.get<std::string>());

    // Records whose routes come with the certificate, backup and alert endpoints: stored as
    // their services store them.
    core::domain::ACMEAccount account;
    account.Name = "letsencrypt";
    account.DirectoryURL = "https://acme.example.test/dir";
    account.Email = "ops@example.test";
    account.EABKid = "kid-1";
    account.EABHMAC = Sealed(Secret("eab-hmac-plain-M3v"));
    account.AccountKeyPEM = Sealed(Secret("-----BEGIN EC PRIVATE KEY-----account-key-N4u"));
    account.RegistrationJSON = Sealed(Secret(R"({"uri":"https://acme.example.test/acct/registration-O5t"})"));
    ASSERT_OK(acmeAccounts->Create(account));
    core::domain::DNSProviderCredential provider;
    provider.Name = "cloudflare";
    provider.Provider = "cloudflare";
    provider.Values = Sealed(json{{"CF_DNS_API_TOKEN", Secret("dns-provider-value-T5s")}}.dump());
    ASSERT_OK(dnsCredentials->Create(provider));
    core::domain::Certificate cert;
    cert.Name = "shop";
    cert.Domains = R"(["shop.example.test"])";
    cert.Source = "acme";
    cert.ACMEAccountID = account.ID;
    cert.DNSProviderCredentialID = provider.ID;
    cert.CertPEM = "-----BEGIN CERTIFICATE-----public";
    cert.PrivateKeyPEM = Sealed(Secret("-----BEGIN PRIVATE KEY-----cert-key-P1r"));
    cert.NotAfter = std::chrono::system_clock::now() + std::chrono::hours(24 * 60);
    ASSERT_OK(certificates->Create(cert));
    ids["cert"] = cert.ID;
    auto alertRepo = repos::NewAlertRepository(db);
    auto alerts = alertRepo->Fetch();
    ASSERT_TRUE(alerts.ok());
    alerts->SMTPEnabled = true;
    alerts->SMTPHost = "mail.example.test";
    alerts->SMTPUser = "vyr@example.test";
    alerts->SMTPPassword = Sealed(Secret("smtp-pass-S6q"));
    alerts->WebhookEnabled = true;
    alerts->WebhookURL = "https://hooks.example.test/vyr";
    alerts->WebhookToken = Sealed(Secret("webhook-token-U7p"));
    ASSERT_OK(alertRepo->Save(*alerts));
    auto backupRepo = repos::NewBackupRepository(db);
    auto backup = backupRepo->Fetch();
    ASSERT_TRUE(backup.ok());
    backup->Password = Sealed(Secret("backup-pass-V8o"));
    backup->PasswordSet = true;
    backup->SFTPHost = "sftp.example.test";
    backup->SFTPUser = "backup";
    backup->SFTPPassword = Sealed(Secret("sftp-pass-W9n"));
    ASSERT_OK(backupRepo->Save(*backup));

    ids["pool"] = create("/pools", {{"name", "app-pool"},
                                    {"members", {{{"name", "app-1"}, {"address", "10.0.1.10"}, {"port", 8080}}}}});
    ids["host"] = create("/hosts", {{"hostname", "shop.example.test"},
                                    {"pool_id", ids["pool"]},
                                    {"certificate_id", cert.ID},
                                    {"ip_group_id", ids["ipgroup"]}});
    ids["profile"] = create("/profiles", {{"name", "Schnell"}});
    ids["securityprofile"] = create("/security-profiles", {{"name", "Streng"}});
    core::domain::ErrorProfile pages;
    pages.Name = "Standard";
    pages.Standard = true;
    ASSERT_OK(errorProfiles->Create(pages));
    ids["errorprofile"] = pages.ID;
    ON_CALL(upProxy, NativeStats)
        .WillByDefault(::testing::Return(std::vector<drivers::BackendStat>{
            {"vyr_pool_app_pool", 12, 10, 1, 0, 40, "UP"}}));
    auto audit = auditEntries->FindAll("", 0, 0);
    ASSERT_TRUE(audit.ok());
    ASSERT_FALSE(audit->empty());
    ids["audit"] = audit->front().ID;
  }

  // The stored forms: sealed columns, password and key hashes.
  void CollectStoredSecrets() {
    for (const auto& n : *proxies->FindAll()) secrets.insert(n.Credentials);
    for (const auto& n : *dns->FindAll()) secrets.insert(n.Credentials);
    for (const auto& u : *users->FindAll()) {
      secrets.insert(u.PasswordHash);
      if (!u.TOTPSecret.empty()) secrets.insert(u.TOTPSecret);
    }
    for (const auto& k : *keys->FindAll()) secrets.insert(k.KeyHash);
    for (const auto& g : *ipGroups->FindAll()) {
      for (const auto& u : g.UserList()) {
        if (!u.Password.empty()) secrets.insert(u.Password);
      }
    }
    for (const auto& a : *acmeAccounts->FindAll()) {
      for (const auto* s : {&a.EABHMAC, &a.AccountKeyPEM, &a.RegistrationJSON}) secrets.insert(*s);
    }
    for (const auto& p : *dnsCredentials->FindAll()) secrets.insert(p.Values);
    for (const auto& c : *certificates->FindAll()) secrets.insert(c.PrivateKeyPEM);
    auto alerts = *repos::NewAlertRepository(db)->Fetch();
    secrets.insert(alerts.SMTPPassword);
    secrets.insert(alerts.WebhookToken);
    auto backup = *repos::NewBackupRepository(db)->Fetch();
    secrets.insert(backup.Password);
    secrets.insert(backup.SFTPPassword);
    secrets.erase("");
  }

  // Each secret found in the text or in any text inside it.
  std::vector<std::string> Leaks(const std::string& body) {
    std::vector<std::string> texts{body};
    auto doc = json::parse(body, nullptr, false);
    if (!doc.is_discarded()) Texts(doc, texts);
    std::vector<std::string> found;
    for (const auto& secret : secrets) {
      for (const auto& t : texts) {
        if (t.find(secret) != std::string::npos) {
          found.push_back(secret);
          break;
        }
      }
    }
    return found;
  }

  std::string Target(std::string target) {
    for (const auto& [name, id] : ids) {
      const std::string slot = "{" + name + "}";
      if (auto at = target.find(slot); at != std::string::npos) target.replace(at, slot.size(), std::to_string(id));
    }
    return target;
  }

  std::set<std::string> secrets;
  std::map<std::string, std::uint64_t> ids;
};

TEST_F(SecretSweepTest, EveryGETRouteOfTheTableIsSwept) {
  std::set<std::string> swept;
  for (const auto& r : kSweptRoutes) swept.insert(r.pattern);
  for (const auto& route : app->RouteNames()) {
    if (route.method != "GET") continue;
    EXPECT_TRUE(swept.contains(route.pattern)) << "GET " << route.pattern << " is not in kSweptRoutes";
  }
}

TEST_F(SecretSweepTest, NoGETAnswerHoldsAStoredSecret) {
  ASSERT_GE(secrets.size(), 30u);
  // The search itself finds a secret inside JSON text inside JSON.
  const std::string planted = *secrets.begin();
  EXPECT_EQ(Leaks(json{{"outer", json{{"inner", "x" + planted + "y"}}.dump()}}.dump()),
            std::vector<std::string>{planted});
  for (const auto& r : kSweptRoutes) {
    for (const char* who : {"admin", "manager", "key"}) {
      Reply reply = as(who, "GET", Target(r.target));
      if (std::string(who) == "admin") {
        EXPECT_EQ(reply.status, 200) << r.target << " " << reply.body;
      }
      EXPECT_EQ(Leaks(reply.body), std::vector<std::string>{}) << who << " GET " << r.target;
    }
  }
}

TEST_F(SecretSweepTest, TheExportHoldsEveryRecordButNoSecret) {
  Reply r = as("admin", "GET", "/api/v1/settings/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.doc["proxies"].size(), 1u);
  EXPECT_EQ(r.doc["resolver"].size(), 1u);
  EXPECT_EQ(r.doc["certificates"].size(), 1u);
  EXPECT_EQ(r.doc["acme_accounts"].size(), 1u);
  EXPECT_EQ(r.doc["dns_provider"].size(), 1u);
  EXPECT_EQ(r.doc["hosts"].size(), 1u);
  EXPECT_EQ(Leaks(r.body), std::vector<std::string>{});
  // Node user names are left out too.
  EXPECT_EQ(r.body.find("dataplane-operator"), std::string::npos);
  EXPECT_EQ(r.body.find("adguard-operator"), std::string::npos);
}

TEST_F(SecretSweepTest, NoAuditImageHoldsAStoredSecret) {
  auto entries = auditEntries->FindAll("", 0, 0);
  ASSERT_TRUE(entries.ok());
  std::set<std::string> entities;
  for (const auto& e : *entries) {
    entities.insert(e.Entity);
    EXPECT_EQ(Leaks(e.BeforeJSON), std::vector<std::string>{}) << e.Action << " " << e.Entity << " before";
    EXPECT_EQ(Leaks(e.AfterJSON), std::vector<std::string>{}) << e.Action << " " << e.Entity << " after";
  }
  EXPECT_TRUE(entities.contains("proxy_node"));
  EXPECT_TRUE(entities.contains("user"));
  EXPECT_TRUE(entities.contains("apikey"));
}

}  // namespace
}  // namespace vyr::api::testing
