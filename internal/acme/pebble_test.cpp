// Orders against a real ACME CA (pebble) on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "internal/acme/client.hpp"
#include "internal/acme/pebble_test_support.hpp"
#include "internal/acme/problem.hpp"

namespace vyr::acme {
namespace {

using testing::ChallTestDNS01;
using testing::ChallTestHTTP01;
using ::testing::HasSubstr;
using testing::Pebble;

lifecycle::Context TestContext() {
  return lifecycle::Context::WithTimeout(lifecycle::Context::Background(), std::chrono::minutes(2));
}

#define REQUIRE_PEBBLE(pebble)                                       \
  if (!testing::PebbleInstalled()) GTEST_SKIP() << "pebble missing"; \
  ASSERT_TRUE((pebble).ready()) << (pebble).log()

// A client with a fresh P-256 account key, registered with the terms agreed.
Client Registered(const Pebble& pebble, const lifecycle::Context& ctx) {
  auto key = PrivateKey::Generate(KeyType::EC256);
  EXPECT_TRUE(key.ok()) << key.error().text();
  auto client = Client::Open(ctx, pebble.directory(), std::move(key).value());
  EXPECT_TRUE(client.ok()) << client.error().text();
  auto reg = client->Register(ctx, AccountRequest{{"mailto:ops@example.org"}, true, "", ""});
  EXPECT_TRUE(reg.ok()) << reg.error().text();
  return std::move(client).value();
}

errs::Result<IssuedCertificate> OrderHTTP01(Client& client, const lifecycle::Context& ctx, HTTP01Solver& solver,
                                            std::vector<std::string> domains, KeyType keyType = KeyType::EC256) {
  auto certKey = PrivateKey::Generate(keyType);
  if (!certKey.ok()) return certKey.error();
  CertificateRequest req;
  req.order.domains = std::move(domains);
  req.certificateKey = &*certKey;
  req.solvers.http = &solver;
  return client.Obtain(ctx, req);
}

TEST(PebbleOrder, HTTP01OrderIssuesTheBundleAndCleansUp) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  Client client = Registered(pebble, ctx);
  ChallTestHTTP01 solver(pebble);

  const auto started = std::chrono::steady_clock::now();
  auto issued = OrderHTTP01(client, ctx, solver, {"www.example.org", "example.org"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(issued.ok()) << issued.error().text() << "\n" << pebble.log();
  std::printf("one HTTP-01 order for two names took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // Leaf and issuer chain.
  std::size_t blocks = 0;
  for (auto pos = issued->pem.find("-----BEGIN CERTIFICATE-----"); pos != std::string::npos;
       pos = issued->pem.find("-----BEGIN CERTIFICATE-----", pos + 1)) {
    ++blocks;
  }
  EXPECT_GE(blocks, 2u);
  const std::string text = testing::OpenSSLText(issued->pem);
  EXPECT_THAT(text, HasSubstr("DNS:www.example.org"));
  EXPECT_THAT(text, HasSubstr("DNS:example.org"));
  // Pebble may reuse a valid authorisation, so fewer presentations are fine; never a stale one.
  EXPECT_EQ(solver.presented, solver.cleaned);
  EXPECT_GE(solver.presented, 1);
}

TEST(PebbleOrder, DNS01OrdersAWildcardTogetherWithItsApex) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  Client client = Registered(pebble, ctx);
  ChallTestDNS01 dns(pebble);
  auto certKey = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(certKey.ok());
  CertificateRequest req;
  req.order.domains = {"*.wild.example.org", "wild.example.org"};
  req.certificateKey = &*certKey;
  req.solvers.dns = &dns;
  auto issued = client.Obtain(ctx, req);
  ASSERT_TRUE(issued.ok()) << issued.error().text() << "\n" << pebble.log();
  const std::string text = testing::OpenSSLText(issued->pem);
  EXPECT_THAT(text, HasSubstr("DNS:*.wild.example.org"));
  EXPECT_THAT(text, HasSubstr("DNS:wild.example.org"));
  EXPECT_EQ(dns.presented, 2);
  EXPECT_EQ(dns.cleaned, 2);
}

TEST(PebbleOrder, AWildcardWithOnlyAnHTTP01SolverIsRefusedBeforeAnyPresentation) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  Client client = Registered(pebble, ctx);
  ChallTestHTTP01 solver(pebble);
  auto issued = OrderHTTP01(client, ctx, solver, {"*.nohttp.example.org"});
  ASSERT_FALSE(issued.ok());
  EXPECT_THAT(issued.error().text(), HasSubstr("no DNS-01 solver"));
  EXPECT_EQ(solver.presented, 0);
}

TEST(PebbleOrder, NotAfterIsSentAndHonoured) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  Client client = Registered(pebble, ctx);
  ChallTestHTTP01 solver(pebble);
  auto certKey = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(certKey.ok());
  // Whole seconds: the request carries RFC 3339 seconds.
  const auto notAfter = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                        std::chrono::hours(24 * 10);
  CertificateRequest req;
  req.order.domains = {"short.example.org"};
  req.order.notAfter = notAfter;
  req.certificateKey = &*certKey;
  req.solvers.http = &solver;
  auto issued = client.Obtain(ctx, req);
  ASSERT_TRUE(issued.ok()) << issued.error().text();

  char tmpl[] = "/tmp/vyr-leaf-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_EQ(::write(fd, issued->pem.data(), issued->pem.size()), static_cast<ssize_t>(issued->pem.size()));
  ::close(fd);
  const std::time_t t = std::chrono::system_clock::to_time_t(notAfter);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%SZ", std::gmtime(&t));
  // openssl -checkend tells whether the certificate still lives at a point: one second
  // before the requested end it does, one second after it no longer does.
  const auto secondsLeft =
      std::chrono::duration_cast<std::chrono::seconds>(notAfter - std::chrono::system_clock::now()).count();
  const std::string before = "openssl x509 -noout -checkend " + std::to_string(secondsLeft - 2) + " -in " + tmpl +
                             " >/dev/null";
  const std::string after = "openssl x509 -noout -checkend " + std::to_string(secondsLeft + 2) + " -in " + tmpl +
                            " >/dev/null";
  EXPECT_EQ(std::system(before.c_str()), 0) << stamp;
  EXPECT_NE(std::system(after.c_str()), 0) << stamp;
  ::unlink(tmpl);
}

// Every certificate key type gives a CSR the CA accepts and a certificate of that key.
TEST(PebbleOrder, EveryCertificateKeyTypeIsAccepted) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  Client client = Registered(pebble, ctx);
  ChallTestHTTP01 solver(pebble);
  const struct {
    KeyType type;
    const char* shows;
  } cases[] = {
      {KeyType::EC256, "NIST CURVE: P-256"},        {KeyType::EC384, "NIST CURVE: P-384"},
      {KeyType::RSA2048, "Public-Key: (2048 bit)"}, {KeyType::RSA3072, "Public-Key: (3072 bit)"},
      {KeyType::RSA4096, "Public-Key: (4096 bit)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto issued = OrderHTTP01(client, ctx, solver, {"key" + std::to_string(i++) + ".example.org"}, c.type);
    ASSERT_TRUE(issued.ok()) << c.shows << ": " << issued.error().text();
    EXPECT_THAT(testing::OpenSSLText(issued->pem), HasSubstr(c.shows));
  }
}

TEST(PebbleAccount, ExternalAccountBindingIsRequiredAndAccepted) {
  Pebble pebble(testing::PebbleOptions{.requireEAB = true});
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  auto key = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(key.ok());
  auto client = Client::Open(ctx, pebble.directory(), std::move(key).value());
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_TRUE(client->directory().externalAccountRequired);

  auto refused = client->Register(ctx, AccountRequest{{}, true, "", ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), HasSubstr("externalAccountRequired"));

  auto wrongKey = client->Register(ctx, AccountRequest{{}, true, testing::kEABKid, "c2VjcmV0LXRoYXQtaXMtd3Jvbmc"});
  ASSERT_FALSE(wrongKey.ok());
  EXPECT_NE(AsProblem(wrongKey.error()), nullptr);

  auto reg = client->Register(ctx,
                              AccountRequest{{"mailto:ops@example.org"}, true, testing::kEABKid, testing::kEABKey});
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  EXPECT_EQ(reg->status, "valid");
  EXPECT_FALSE(reg->accountURL.empty());

  ChallTestHTTP01 solver(pebble);
  auto issued = OrderHTTP01(*client, ctx, solver, {"eab.example.org"});
  EXPECT_TRUE(issued.ok()) << issued.error().text();
}

TEST(PebbleAccount, AStoredAccountIsReusedByItsKeyAndURL) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  Client first = Registered(pebble, ctx);
  auto pem = first.accountKey().toPEM();
  ASSERT_TRUE(pem.ok());
  auto key = PrivateKey::FromPEM(*pem);
  ASSERT_TRUE(key.ok());
  auto again = Client::Open(ctx, pebble.directory(), std::move(key).value(), first.accountURL());
  ASSERT_TRUE(again.ok());
  ChallTestHTTP01 solver(pebble);
  auto issued = OrderHTTP01(*again, ctx, solver, {"again.example.org"});
  EXPECT_TRUE(issued.ok()) << issued.error().text();
}

TEST(PebbleAccount, AnRSAAccountKeySignsWithRS256) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  auto key = PrivateKey::Generate(KeyType::RSA2048);
  ASSERT_TRUE(key.ok());
  auto client = Client::Open(ctx, pebble.directory(), std::move(key).value());
  ASSERT_TRUE(client.ok());
  auto reg = client->Register(ctx, AccountRequest{{}, true, "", ""});
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  ChallTestHTTP01 solver(pebble);
  auto issued = OrderHTTP01(*client, ctx, solver, {"rsa-account.example.org"});
  EXPECT_TRUE(issued.ok()) << issued.error().text();
}

// Pebble's default rejects 5% of nonces at random; the order still goes through.
TEST(PebbleOrder, OrdersSurviveTheDefaultNonceRejection) {
  Pebble pebble(testing::PebbleOptions{.defaultNonceRejection = true});
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  Client client = Registered(pebble, ctx);
  ChallTestHTTP01 solver(pebble);
  for (int i = 0; i < 3; ++i) {
    auto issued = OrderHTTP01(client, ctx, solver, {"nonce" + std::to_string(i) + ".example.org"});
    ASSERT_TRUE(issued.ok()) << issued.error().text();
  }
}

TEST(PebbleOrder, ProblemDocumentsBecomeReadableErrors) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  Client client = Registered(pebble, ctx);
  auto order = client.NewOrder(ctx, OrderRequest{{"not a name!"}, std::nullopt, "", ""});
  ASSERT_FALSE(order.ok());
  const Problem* p = AsProblem(order.error());
  ASSERT_NE(p, nullptr) << order.error().text();
  EXPECT_EQ(p->status, 400);
  EXPECT_THAT(order.error().text(), HasSubstr("new order: POST "));
  EXPECT_THAT(order.error().text(), HasSubstr("(" + p->shortType() + ", HTTP 400)"));
}

TEST(PebbleOrder, AFailedValidationNamesTheDomainAndTheCAsReason) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  Client client = Registered(pebble, ctx);
  // A solver that claims success but serves nothing.
  struct Silent final : HTTP01Solver {
    errs::Error Present(const lifecycle::Context&, std::string_view, std::string_view, std::string_view) override {
      return {};
    }
    errs::Error CleanUp(const lifecycle::Context&, std::string_view, std::string_view, std::string_view) override {
      ++cleaned;
      return {};
    }
    int cleaned = 0;
  } silent;
  auto issued = OrderHTTP01(client, ctx, silent, {"unserved.example.org"});
  ASSERT_FALSE(issued.ok());
  EXPECT_THAT(issued.error().text(), HasSubstr("authorization of unserved.example.org is invalid"));
  EXPECT_NE(AsProblem(issued.error()), nullptr);
  EXPECT_EQ(silent.cleaned, 1);
}

TEST(PebbleRenewalInfo, ADirectoryWithoutRenewalInfoGivesNoWindow) {
  Pebble pebble;
  REQUIRE_PEBBLE(pebble);
  const auto ctx = TestContext();
  auto key = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(key.ok());
  auto client = Client::Open(ctx, pebble.directory(), std::move(key).value());
  ASSERT_TRUE(client.ok());
  auto info = client->FetchRenewalInfo(ctx, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_FALSE(info->has_value());
}

}  // namespace
}  // namespace vyr::acme
