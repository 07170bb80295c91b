/*
 * Exercises the ACME account and DNS provider services through repositories built on the fixture's
 * database. Tests write through a service, then read the stored row back through the repository
 * and open its sealed fields with the same box, so what is stored can be compared with what the
 * views show. Refusals are compared as text made of the error's key and its parameters.
 * Certificates are added directly through their repository when a test needs an account or
 * credential to be in use.
 */
#include "internal/core/services/acme_account_service.hpp"
#include "internal/errs/errs_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/domain/json.hpp"
#include "internal/core/services/publishing_test_support.hpp"

namespace vyr::core::services {
namespace {

namespace repos = storage::repositories;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Refusal;

// Members are initialised in the order they are declared. The repositories and the box have to
// stand before the two services, which keep references to the repositories and are given the box.
struct ACMEServicesTest : testing::PublishingFixture {
  std::shared_ptr<repos::ACMEAccountRepository> accounts = repos::NewACMEAccountRepository(db);
  std::shared_ptr<repos::DNSProviderCredentialRepository> creds = repos::NewDNSProviderCredentialRepository(db);
  crypto::Box box = testing::TestBox();
  ACMEAccountService accountService{*accounts, box};
  DNSProviderService providerService{*creds, box};

  // Reads the row past the service, sealed fields included. The result is dereferenced unchecked,
  // so the id must exist.
  domain::ACMEAccount Raw(std::uint64_t id) { return *accounts->FindByID(id); }
  std::string Opened(const std::string& sealed) { return *box.Open(sealed); }
  // Adds n certificates that refer to the given account and credential; nullopt leaves that
  // reference unset. A failed ASSERT_OK leaves only this helper, not the calling test.
  void UseBy(std::optional<std::uint64_t> account, std::optional<std::uint64_t> credential, int n) {
    for (int i = 0; i < n; ++i) {
      domain::Certificate c;
      c.Name = "cert-" + std::to_string(++certs);
      c.Domains = "[]";
      c.Source = "acme";
      c.ACMEAccountID = account;
      c.DNSProviderCredentialID = credential;
      ASSERT_OK(certificates->Create(c));
    }
  }
  // Counts across calls, so that a second UseBy in the same test goes on with new names instead of
  // starting again at cert-1.
  int certs = 0;
};

// Several inputs break more than one rule, which pins the order of the checks: name length, name
// taken, directory, then binding. For instance "x" also has an http directory and half a binding,
// yet only its length is reported. " taken " shows that the name is trimmed before it is compared.
TEST_F(ACMEServicesTest, AccountChecks) {
  ASSERT_OK(accountService.Create({"taken", "", "", "", ""}));
  struct Case {
    ACMEAccountInput in;
    std::string want;
  } cases[] = {
      {{"x", "http://ca", "", "kid", ""}, "errors.common.name_length"},
      {{" taken ", "http://ca", "", "", ""}, "errors.acme_account.name_taken name=taken"},
      {{"plain", "http://ca.example/dir", "", "kid", ""}, "errors.acme_account.directory_https"},
      {{"half", "", "", "kid", ""}, "errors.acme_account.eab_incomplete"},
      {{"half", "", "", "", "hmac"}, "errors.acme_account.eab_incomplete"},
      {{"blank", "", "", "  ", ""}, "errors.acme_account.eab_incomplete"},  // a key id of blanks counts as given
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(accountService.Create(c.in).error()), c.want) << c.want;
}

// Follows one account through its life: created with a binding, registered, updated with and
// without a new binding, and at last moved to another directory.
TEST_F(ACMEServicesTest, AccountsSealTheBindingAndNeverShowIt) {
  // The directory is only blanks and so falls back to the default, while the other plain fields
  // lose their outer blanks.
  auto created = accountService.Create({" le ", "  ", " ops@example.org ", " kid-1 ", "hmac-secret-value"});
  ASSERT_OK(created);
  auto raw = Raw(created->ID);
  EXPECT_EQ(raw.Name, "le");
  EXPECT_EQ(raw.DirectoryURL, kDefaultACMEDirectory);
  EXPECT_EQ(raw.Email, "ops@example.org");
  EXPECT_EQ(raw.EABKid, "kid-1");
  EXPECT_EQ(Opened(raw.EABHMAC), "hmac-secret-value");
  EXPECT_THAT(core::domain::ToJSON(*created), Not(HasSubstr("hmac-secret-value")));
  // The sealed text must stay out of the JSON as well, not just the plain secret.
  EXPECT_THAT(core::domain::ToJSON(*created), Not(HasSubstr(raw.EABHMAC)));

  // Registered, then only the e-mail changes: still registered; the stored HMAC stays when
  // neither key id nor HMAC is sent, and the key id is cleared.
  raw.RegistrationJSON = *box.Seal("{}");
  // The registration is written straight to the repository, because no order runs here that would
  // create one.
  raw.AccountKeyPEM = *box.Seal("key");
  ASSERT_OK(accounts->Update(raw));
  // The directory sent equals the stored default, so this does not count as a change and the
  // registration survives.
  auto updated = accountService.Update(raw.ID, {"le", kDefaultACMEDirectory, "new@example.org", "", ""});
  ASSERT_OK(updated);
  EXPECT_TRUE(Raw(raw.ID).Registered());
  EXPECT_EQ(Raw(raw.ID).EABKid, "");
  EXPECT_EQ(Opened(Raw(raw.ID).EABHMAC), "hmac-secret-value");
  // The HMAC still stored from the first binding does not complete a new key id: kid-2 has to come
  // with its own.
  EXPECT_EQ(Refusal(accountService.Update(raw.ID, {"le", "", "", "kid-2", ""}).error()),
            "errors.acme_account.eab_incomplete");
  // An empty directory means the default again, which is what the row already holds.
  ASSERT_OK(accountService.Update(raw.ID, {"le", "", "", "kid-2", "other-hmac"}));
  EXPECT_EQ(Opened(Raw(raw.ID).EABHMAC), "other-hmac");

  auto list = accountService.List();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_THAT(ToJSON((*list)[0]), HasSubstr(R"("registered":true,"certificate_count":0)"));

  // Another directory: the next order registers anew.
  ASSERT_OK(accountService.Update(raw.ID, {"le", "https://other.example/dir", "", "", ""}));
  EXPECT_FALSE(Raw(raw.ID).Registered());
  EXPECT_THAT(ToJSON((*accountService.List())[0]), HasSubstr(R"("registered":false)"));
}

// Deletion is refused while certificates refer to the row, and the refusal carries their number.
// The same count appears in the views.
TEST_F(ACMEServicesTest, InUseAccountsAndCredentialsAreKept) {
  auto account = accountService.Create({"le", "", "", "", ""});
  auto cred = providerService.Create({"cf", "cloudflare", {{"CLOUDFLARE_DNS_API_TOKEN", "t"}}});
  ASSERT_OK(account);
  ASSERT_OK(cred);
  // Both certificates refer to the account and to the credential, so each side counts 2.
  UseBy(account->ID, cred->Credential.ID, 2);
  EXPECT_EQ(Refusal(accountService.Delete(account->ID)), "errors.acme_account.in_use count=2");
  EXPECT_EQ(Refusal(providerService.Delete(cred->Credential.ID)), "errors.dns_provider.in_use count=2");
  EXPECT_EQ((*accountService.List())[0].CertificateCount, 2);
  EXPECT_EQ(providerService.Get(cred->Credential.ID)->CertificateCount, 2);
  // No certificate refers to this account, so its first deletion succeeds and the second finds
  // nothing.
  auto spare = accountService.Create({"spare", "", "", "", ""});
  ASSERT_OK(spare);
  EXPECT_OK(accountService.Delete(spare->ID));
  EXPECT_TRUE(errs::Is(accountService.Delete(spare->ID), storage::ErrNotFound()));
}

// The order pinned here is name length, name taken, provider code, then variables: "x" and "taken"
// also lack a provider and values, but the name is reported first. A provider code may hold
// neither an inner blank nor a slash. Variables with a blank name or an empty value do not count,
// so a map of only such entries is refused like an empty one.
TEST_F(ACMEServicesTest, ProviderChecks) {
  ASSERT_OK(providerService.Create({"taken", "cloudflare", {{"A", "1"}}}));
  struct Case {
    DNSProviderInput in;
    std::string want;
  } cases[] = {
      {{"x", "", {}}, "errors.common.name_length"},
      {{"taken", "", {}}, "errors.dns_provider.name_taken name=taken"},
      {{"new", "  ", {{"A", "1"}}}, "errors.dns_provider.provider_required"},
      {{"new", "cloud flare", {{"A", "1"}}}, "errors.dns_provider.provider_required"},
      {{"new", "a/b", {{"A", "1"}}}, "errors.dns_provider.provider_required"},
      {{"new", "desec", {}}, "errors.dns_provider.variable_required"},
      {{"new", "desec", {{"  ", "v"}, {"DESEC_TOKEN", ""}}}, "errors.dns_provider.variable_required"},
      // API addresses come from the environment only, for any code.
      {{"new", "desec", {{"DESEC_TOKEN", "t"}, {" DESEC_BASE_URL ", "https://evil.example"}}},
       "errors.dns_provider.endpoint_variable name=DESEC_BASE_URL"},
      {{"new", "other", {{"OTHER_BASE_URL", "http://127.0.0.1:1"}}},
       "errors.dns_provider.endpoint_variable name=OTHER_BASE_URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(providerService.Create(c.in).error()), c.want) << c.want;
}

// Variable names and the provider code are trimmed, and the code is also lowercased. Values are
// kept exactly as given, since blanks may belong to a secret: " s3cret-value " is stored with both
// of its blanks.
TEST_F(ACMEServicesTest, ProviderValuesAreSealedMergedAndShownByNameOnly) {
  auto created = providerService.Create(
      {" aws ", " ROUTE53 ", {{" AWS_SECRET_ACCESS_KEY ", " s3cret-value "}, {"AWS_ACCESS_KEY_ID", "AKIDVALUE"}}});
  ASSERT_OK(created);
  const auto id = created->Credential.ID;
  const auto raw = *creds->FindByID(id);
  EXPECT_EQ(raw.Provider, "route53");
  EXPECT_EQ(Opened(raw.Values), R"({"AWS_ACCESS_KEY_ID":"AKIDVALUE","AWS_SECRET_ACCESS_KEY":" s3cret-value "})");
  const std::string json = ToJSON(*created);
  EXPECT_THAT(json, HasSubstr(R"("populated_variables":["AWS_ACCESS_KEY_ID","AWS_SECRET_ACCESS_KEY"])"));
  EXPECT_THAT(json, Not(HasSubstr("s3cret")));
  EXPECT_THAT(json, Not(HasSubstr("AKIDVALUE")));

  // Names not given keep their values; an empty value removes its variable.
  auto updated =
      providerService.Update(id, {"aws", "route53", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_REGION", "eu-central-1"}}});
  ASSERT_OK(updated);
  EXPECT_EQ(Opened(creds->FindByID(id)->Values),
            R"({"AWS_REGION":"eu-central-1","AWS_SECRET_ACCESS_KEY":" s3cret-value "})");
  // Two variables were stored; the update drops AWS_ACCESS_KEY_ID, adds AWS_REGION and does not
  // mention the secret key, which leaves two names in ascending order.
  EXPECT_EQ(updated->PopulatedVariables, (std::vector<std::string>{"AWS_REGION", "AWS_SECRET_ACCESS_KEY"}));

  auto single = providerService.Create({"cf", "cloudflare", {{"CLOUDFLARE_DNS_API_TOKEN", "t"}}});
  ASSERT_OK(single);
  // The rule of at least one variable holds for the merged result: emptying the only stored name
  // would leave none.
  EXPECT_EQ(Refusal(providerService
                        .Update(single->Credential.ID, {"cf", "cloudflare", {{"CLOUDFLARE_DNS_API_TOKEN", ""}}})
                        .error()),
            "errors.dns_provider.variable_required");
  // An address left by an older version may be removed; nothing stored changes on a refusal.
  const std::string before = creds->FindByID(id)->Values;
  EXPECT_EQ(
      Refusal(providerService.Update(id, {"aws", "route53", {{"ROUTE53_BASE_URL", "https://x.example"}}}).error()),
      "errors.dns_provider.endpoint_variable name=ROUTE53_BASE_URL");
  // Compares the sealed text itself, so even storing the same values under a new seal could show
  // up as a difference.
  EXPECT_EQ(creds->FindByID(id)->Values, before);
  // The name is not stored here, and removing it still succeeds: the endpoint rule refuses only a
  // value.
  EXPECT_OK(providerService.Update(id, {"aws", "route53", {{"ROUTE53_BASE_URL", ""}}}).error());
  auto list = providerService.List();
  ASSERT_OK(list);
  EXPECT_EQ(list->size(), 2u);
}

// Needs no fixture, as the catalogue is fixed data. The order is compared too, because the console
// shows the forms in it.
TEST(ProviderCatalogForms, SixFormsInOrder) {
  std::vector<std::string> codes;
  for (const auto& f : ProviderCatalog()) codes.push_back(f.Code);
  EXPECT_EQ(codes, (std::vector<std::string>{"cloudflare", "route53", "hetzner", "desec", "digitalocean", "ionos"}));
  EXPECT_THAT(ToJSON(ProviderCatalog()),
              HasSubstr(R"({"code":"route53","name":"Amazon Route 53","fields":[{"env_name":"AWS_ACCESS_KEY_ID",)"
                        R"("label":"Access Key ID","secret":true,"required":true},)"));
  // The label ends in a parenthesis followed by a quote, which would close a plain raw string
  // early; the j delimiter prevents that.
  EXPECT_THAT(
      ToJSON(ProviderCatalog()),
      HasSubstr(R"j({"env_name":"AWS_REGION","label":"Region (e.g. eu-central-1)","secret":false,"required":true})j"));
}

}  // namespace
}  // namespace vyr::core::services
