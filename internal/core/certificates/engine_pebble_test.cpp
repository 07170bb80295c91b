// Orders through the engine against a real ACME CA (pebble on loopback): DNS-01 through a
// provider client whose API (a fake of Cloudflare's) writes into pebble's DNS server,
// wildcard and apex in one order, external account binding, the requested lifetime, pebble's
// default rate of refused nonces, and HTTP-01 through a ChallengeStore.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/acme/pebble_test_support.hpp"
#include "internal/core/certificates/engine.hpp"
#include "internal/errs/errs_test_support.hpp"
#include "internal/json/writer.hpp"
#include "internal/storage/database_test_support.hpp"

namespace vyr::core::certificates {
namespace {

namespace repos = storage::repositories;
using acme::testing::Pebble;
using acme::testing::PebbleOptions;
using ::testing::HasSubstr;

using acme::testing::BridgedCloudflare;
constexpr const char* kToken = acme::testing::kBridgedToken;

#define REQUIRE_PEBBLE(pebble)                                             \
  if (!acme::testing::PebbleInstalled()) GTEST_SKIP() << "pebble missing"; \
  ASSERT_TRUE((pebble).ready()) << (pebble).log()

lifecycle::Context TestContext() {
  return lifecycle::Context::WithTimeout(lifecycle::Context::Background(), std::chrono::minutes(2));
}

// Publishes HTTP-01 answers through challtestsrv's HTTP server, where pebble looks for them.
struct ChallTestStore final : ChallengeStore {
  explicit ChallTestStore(const Pebble& pebble) : pebble_(pebble) {}
  errs::Error PutChallenge(const lifecycle::Context&, std::uint64_t node, std::string_view token,
                           std::string_view keyAuthorization) override {
    calls.push_back("put " + std::to_string(node));
    json::Writer w;
    w.beginObject().member("token", token).member("content", keyAuthorization).endObject();
    return pebble_.manage("/add-http01", w.str());
  }
  errs::Error DeleteChallenge(const lifecycle::Context&, std::uint64_t node, std::string_view token) override {
    calls.push_back("delete " + std::to_string(node));
    json::Writer w;
    w.beginObject().member("token", token).endObject();
    return pebble_.manage("/del-http01", w.str());
  }
  std::vector<std::string> calls;

 private:
  const Pebble& pebble_;
};

struct PebbleEngine {
  explicit PebbleEngine(const Pebble& pebble, ChallengeStore* store = nullptr,
                        acme::providers::Variables endpoints = {}) {
    EngineDeps d;
    d.providerEndpoints = std::move(endpoints);
    d.certs = certs.get();
    d.accounts = accounts.get();
    d.provider = creds.get();
    d.box = *crypto::NewBox(std::string(32, 'k'));
    d.challenges = store;
    d.logger = std::make_shared<logging::Logger>(logging::Level::Error, [](std::string_view) {});
    box = *d.box;
    engine = std::make_unique<Engine>(std::move(d));
    account.Name = "pebble";
    account.DirectoryURL = pebble.directory();
    account.Email = "ops@example.org";
    EXPECT_OK(accounts->Create(account));
  }
  domain::Certificate Add(std::string domains, std::string challenge, std::optional<std::uint64_t> credential,
                          std::int64_t lifetimeDays = 0, std::string keyType = "ec256") {
    domain::Certificate c;
    c.Name = "cert-" + std::to_string(++n);
    c.Domains = std::move(domains);
    c.Source = "acme";
    c.ACMEAccountID = account.ID;
    c.Challenge = std::move(challenge);
    c.DNSProviderCredentialID = credential;
    if (c.Challenge == "http") c.HTTPProxyNodeID = 7;
    c.KeyType = std::move(keyType);
    c.LifetimeDays = lifetimeDays;
    c.Status = "pending";
    EXPECT_OK(certs->Create(c));
    return c;
  }
  std::uint64_t Credential(const BridgedCloudflare& cloudflare) {
    domain::DNSProviderCredential c;
    c.Name = "cf";
    c.Provider = "cloudflare";
    c.Values = *box->Seal(cloudflare.variablesJSON());
    EXPECT_OK(creds->Create(c));
    return c.ID;
  }
  domain::Certificate Row(std::uint64_t id) { return *certs->FindByID(id); }

  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::CertificateRepository> certs = repos::NewCertificateRepository(db);
  std::shared_ptr<repos::ACMEAccountRepository> accounts = repos::NewACMEAccountRepository(db);
  std::shared_ptr<repos::DNSProviderCredentialRepository> creds = repos::NewDNSProviderCredentialRepository(db);
  std::optional<crypto::Box> box;
  std::unique_ptr<Engine> engine;
  domain::ACMEAccount account;
  int n = 0;
};

TEST(EnginePebble, DNS01WildcardAndApexWithExternalAccountBindingAndRefusedNonces) {
  Pebble pebble(PebbleOptions{/*requireEAB=*/true, /*defaultNonceRejection=*/true});
  REQUIRE_PEBBLE(pebble);
  BridgedCloudflare cloudflare(pebble);
  PebbleEngine e(pebble, nullptr, cloudflare.endpoints());
  e.account.EABKid = acme::testing::kEABKid;
  e.account.EABHMAC = *e.box->Seal(acme::testing::kEABKey);
  ASSERT_OK(e.accounts->Update(e.account));
  const auto cert = e.Add(R"(["*.wild.example.org","wild.example.org"])", "dns", e.Credential(cloudflare), 5);

  const auto before = std::chrono::system_clock::now();
  errs::Error err = e.engine->Order(TestContext(), cert.ID);
  ASSERT_OK(err) << "\n" << pebble.log();
  const auto row = e.Row(cert.ID);
  EXPECT_EQ(row.Status, "active");
  const std::string text = acme::testing::OpenSSLText(row.CertPEM);
  EXPECT_THAT(text, HasSubstr("DNS:*.wild.example.org"));
  EXPECT_THAT(text, HasSubstr("DNS:wild.example.org"));
  // The lifetime asked for: five days from the order.
  ASSERT_TRUE(row.NotAfter);
  EXPECT_LE(*row.NotAfter, before + std::chrono::hours(24 * 5) + std::chrono::minutes(2));
  EXPECT_GE(*row.NotAfter, before + std::chrono::hours(24 * 5) - std::chrono::minutes(2));
  EXPECT_EQ(*row.RenewAfter, TwoThirds(*row.NotBefore, *row.NotAfter));  // pebble offers no renewal information
  // One name, two values: each added once and removed once.
  EXPECT_EQ(cloudflare.fake->adds(), 2);
  EXPECT_EQ(cloudflare.fake->deletes(), 2);
  EXPECT_TRUE(cloudflare.fake->values("_acme-challenge.wild.example.org").empty());
  EXPECT_TRUE(e.engine->Variables().Snapshot().empty());
  EXPECT_EQ(std::getenv("CLOUDFLARE_DNS_API_TOKEN"), nullptr);
  EXPECT_TRUE(e.accounts->FindByID(e.account.ID)->Registered());

  // The renewal runs on the stored account.
  err = e.engine->Order(TestContext(), cert.ID);
  ASSERT_OK(err);
  EXPECT_NE(e.Row(cert.ID).SerialNumber, row.SerialNumber);
  // Pebble may reuse a valid authorisation; whatever was added was removed again.
  EXPECT_EQ(cloudflare.fake->adds(), cloudflare.fake->deletes());
}

TEST(EnginePebble, HTTP01ThroughTheChallengeStoreForEachKeyType) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  ChallTestStore store(pebble);
  PebbleEngine e(pebble, &store);
  for (const char* keyType : {"ec256", "ec384", "rsa2048", "rsa4096"}) {
    const auto cert = e.Add(R"(["web.example.org"])", "http", std::nullopt, 0, keyType);
    errs::Error err = e.engine->Order(TestContext(), cert.ID);
    ASSERT_OK(err) << "\n" << pebble.log();
    const std::string text = acme::testing::OpenSSLText(e.Row(cert.ID).CertPEM);
    EXPECT_THAT(text, HasSubstr(std::string(keyType).starts_with("ec") ? "id-ecPublicKey" : "rsaEncryption"))
        << keyType;
  }
  // Every answer published on node 7 was withdrawn again.
  int puts = 0, deletes = 0;
  for (const auto& c : store.calls) (c == "put 7" ? puts : deletes) += 1;
  EXPECT_GE(puts, 1);
  EXPECT_EQ(puts, deletes);
}

TEST(EnginePebble, AFailedValidationIsStoredAndTheOverlayRestored) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  BridgedCloudflare cloudflare(pebble);
  PebbleEngine e(pebble, nullptr, cloudflare.endpoints());
  // The fake has no zone for this name: presenting fails.
  const auto cert = e.Add(R"(["www.other.test"])", "dns", e.Credential(cloudflare));
  errs::Error err = e.engine->Order(TestContext(), cert.ID);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.text(), HasSubstr("bestellung: "));
  EXPECT_EQ(e.Row(cert.ID).Status, "error");
  EXPECT_EQ(e.Row(cert.ID).LastError, err.text());
  EXPECT_EQ(err.text().find(kToken), std::string::npos);
  EXPECT_TRUE(e.engine->Variables().Snapshot().empty());
  // The order registered an account, but no certificate came: the account is not kept.
  EXPECT_FALSE(e.accounts->FindByID(e.account.ID)->Registered());
}

}  // namespace
}  // namespace vyr::core::certificates
