/*
 * Runs the certificate service against repositories on a test database, a real order engine whose
 * ordering step is replaced, and a planner and trigger that count their calls. Orders run in the
 * background and stop at a gate, so a test can look at the pending row first, then open the gate,
 * wait for the service and read the outcome. The replaced step answers with a refusal until a test
 * sets another answer, so an order ends in status "error" by default. The checks compare the
 * stored row with what the service returns, because the two may differ on purpose.
 */
#include "internal/core/services/cert_service.hpp"
#include "internal/errs/errs_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/core/certificates/pki_test_support.hpp"
#include "internal/core/services/publishing_test_support.hpp"

namespace vyr::core::services {
namespace {

namespace certs = core::certificates;
namespace repos = storage::repositories;
using ::testing::HasSubstr;
using testing::Refusal;

// Stands in for the reconciler's wake-up. The counter is atomic because a background order may
// raise it while the test thread reads it.
struct CountingTrigger final : Triggerer {
  void Trigger() override { ++calls; }
  std::atomic<int> calls{0};
};

// Holds every order until released, so that a test sees the row before the order ends.
struct Gate {
  // Guards `open`; orders wait on background threads while the test thread releases them.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    // The flag changes under the mutex, so an order cannot see it closed and then miss the
    // notification before it starts to wait.
    std::lock_guard lock(mu);
    // The gate does not close again: later orders pass at once, and the second release in TearDown
    // does no harm.
    open = true;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu);
    // The predicate covers spurious wake-ups and an order that arrives after the release, which
    // does not wait at all.
    cv.wait(lock, [this] { return open; });
  }
};

// Members are initialized in the order they are declared and destroyed in reverse. The engine uses
// the repositories, the box, the gate and the counters, so it has to stay below them, and the
// service below the engine.
struct CertServiceTest : testing::PublishingFixture {
  std::shared_ptr<repos::ACMEAccountRepository> accounts = repos::NewACMEAccountRepository(db);
  std::shared_ptr<repos::DNSProviderCredentialRepository> creds = repos::NewDNSProviderCredentialRepository(db);
  std::shared_ptr<repos::ProxyNodeRepository> proxies = repos::NewProxyNodeRepository(db);
  crypto::Box box = testing::TestBox();
  // Taken once per test, so expiry and days left do not depend on how long the test runs.
  domain::Time now = std::chrono::system_clock::now();
  Gate gate;
  // Read by the background order without a lock, so a test may replace it only while no order
  // runs, that is after Wait has returned.
  errs::Result<certs::OrderResult> answer = errs::New("bestellung: refused");
  // Raised after the gate, so it counts orders that were let through, whereas `entered` also
  // counts those still held.
  std::atomic<int> orders{0};
  std::atomic<int> entered{0};  // orders that reached the gate
  // Built in place so that its dependencies are complete before the engine exists. It gets plain
  // pointers to the repositories, which the fixture's shared pointers keep alive.
  std::shared_ptr<certs::Engine> engine = std::make_shared<certs::Engine>([this] {
    certs::EngineDeps d;
    d.certs = certificates.get();
    d.accounts = accounts.get();
    d.provider = creds.get();
    d.box = box;
    d.order = [this](const lifecycle::Context&, const certs::Job&) -> errs::Result<certs::OrderResult> {
      // Counted before the gate, which lets a test learn that an order is running while it is
      // still held.
      ++entered;
      gate.pass();
      ++orders;
      return answer;
    };
    // Succeeds with an empty optional: the engine is told that there is no window, and no request
    // leaves the test.
    d.ariWindow = [](const lifecycle::Context&, std::string_view,
                     const certs::ParsedCertificate&) -> errs::Result<std::optional<domain::Time>> {
      return std::optional<domain::Time>();
    };
    return d;
  }());
  CountingTrigger trigger;
  std::unique_ptr<CertService> service;
  // Ids of the rows that SetUp stores. 0 means not yet created.
  std::uint64_t account = 0, credential = 0, publicNode = 0, privateNode = 0;

  void SetUp() override {
    // The clock reads the member at each call, so it always matches the `now` that the tests
    // calculate with.
    service = std::make_unique<CertService>(*certificates, *proxies, *engine, *planner, trigger,
                                            [this] { return now; });
    domain::ACMEAccount a;
    a.Name = "le";
    a.DirectoryURL = "https://ca.invalid/dir";
    ASSERT_OK(accounts->Create(a));
    account = a.ID;
    domain::DNSProviderCredential c;
    c.Name = "cf";
    c.Provider = "cloudflare";
    // Sealed with the same box that the engine receives.
    c.Values = *box.Seal(R"({"CLOUDFLARE_DNS_API_TOKEN":"t"})");
    ASSERT_OK(creds->Create(c));
    credential = c.ID;
    const auto site = AddSite("site-a");
    publicNode = AddNode(site.ID, "edge-1", "203.0.113.7");
    // Has no public address, which makes it the node that an http challenge must refuse.
    privateNode = AddNode(site.ID, "inner-1", "");
  }
  void TearDown() override {
    // Must come before the reset: an order still held could never end, and it uses the gate and
    // counters of this fixture.
    gate.release();
    service.reset();
  }

  std::uint64_t AddNode(std::uint64_t site, const std::string& name, const std::string& publicIP) {
    domain::ProxyNode n;
    n.SiteID = site;
    n.Name = name;
    n.Type = "haproxy";
    n.EndpointURL = "http://127.0.0.1:1";
    n.PublicIPv4 = publicIP;
    EXPECT_OK(proxies->Create(n));
    return n.ID;
  }
  // Builds input that passes the checks as long as the name is free, so each test changes only the
  // fields it is about.
  CertInput DNS(std::string name, std::vector<std::string> domains = {"www.example.org"}) {
    CertInput in;
    in.Name = std::move(name);
    in.Domains = std::move(domains);
    in.ACMEAccountID = account;
    in.DNSProviderCredentialID = credential;
    return in;
  }
  // Reads the row past the service, so the status is the stored one and not the one adjusted for
  // display. A failed lookup is reported and yields an empty row, so the remaining checks still
  // run.
  domain::Certificate Raw(std::uint64_t id) {
    auto c = certificates->FindByID(id);
    EXPECT_OK(c);
    return c.ok() ? *c : domain::Certificate{};
  }
};

// Several cases carry two faults at once, and the expected error shows which check comes first:
// name before domains, domains before account, account before challenge, key type before lifetime.
TEST_F(CertServiceTest, FirstFaultDecides) {
  gate.release();
  ASSERT_OK(service->Create(DNS("taken")));
  // Gives each case a fresh copy of valid input, so faults do not add up from case to case.
  auto with = [&](auto edit) {
    CertInput in = DNS("new-cert");
    edit(in);
    return in;
  };
  struct Case {
    CertInput input;
    std::string want;
  } cases[] = {
      {with([](CertInput& in) {
         in.Name = "x";
         in.Domains = {};
       }),
       "errors.common.name_length"},
      {with([](CertInput& in) {
         // The name is trimmed before the comparison: " taken " becomes "taken", which the row
         // created above already holds.
         in.Name = " taken ";
         in.Domains = {};
       }),
       "errors.cert.name_taken name=taken"},
      {with([](CertInput& in) {
         in.Domains = {};
         in.ACMEAccountID.reset();
       }),
       "errors.cert.domain_required"},
      {with([](CertInput& in) {
         // One good domain does not save the list. The second one trims to nothing, so the error
         // names an empty domain.
         in.Domains = {"ok.example", "  "};
       }),
       "errors.cert.domain_invalid domain="},
      {with([](CertInput& in) { in.Domains = {" a b.example "}; }), "errors.cert.domain_invalid domain=a b.example"},
      {with([](CertInput& in) {
         in.Domains = {"a/b"};
         in.ACMEAccountID.reset();
       }),
       "errors.cert.domain_invalid domain=a/b"},
      {with([](CertInput& in) {
         // The unknown challenge is not reported while the account is missing.
         in.ACMEAccountID.reset();
         in.Challenge = "bogus";
       }),
       "errors.cert.acme_required"},
      {with([](CertInput& in) { in.DNSProviderCredentialID.reset(); }), "errors.cert.dns_provider_required"},
      // Ids of records that do not exist are refused like missing ones (not a foreign-key 500).
      {with([](CertInput& in) {
         in.ACMEAccountID = 999;
         in.DNSProviderCredentialID = 999;
       }),
       "errors.cert.acme_required"},
      {with([](CertInput& in) { in.DNSProviderCredentialID = 999; }), "errors.cert.dns_provider_required"},
      {with([](CertInput& in) {
         in.Challenge = "http";
         in.Domains = {"*.example.org"};
       }),
       "errors.cert.http_no_wildcard domain=*.example.org"},
      {with([](CertInput& in) { in.Challenge = "http"; }), "errors.cert.http_proxy_required"},
      {with([](CertInput& in) {
         in.Challenge = "http";
         in.HTTPProxyNodeID = 999;
       }),
       "errors.cert.http_proxy_required"},
      {with([&](CertInput& in) {
         // This node exists, so the refusal is about its missing address and names the node,
         // unlike the unknown id 999 above.
         in.Challenge = "http";
         in.HTTPProxyNodeID = privateNode;
       }),
       "errors.cert.http_proxy_public proxy=inner-1"},
      {with([](CertInput& in) { in.Challenge = "HTTP"; }), "errors.cert.challenge_unknown challenge=HTTP"},
      {with([](CertInput& in) {
         in.KeyType = "ed25519";
         in.LifetimeDays = -1;
       }),
       "errors.cert.key_type_unknown type=ed25519"},
      {with([](CertInput& in) { in.LifetimeDays = 366; }), "errors.cert.lifetime_range"},
      {with([](CertInput& in) { in.LifetimeDays = -1; }), "errors.cert.lifetime_range"},
      {with([](CertInput& in) { in.Profile = " shortlived "; }), "errors.cert.shortlived_ack"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(service->Create(c.input).error()), c.want) << c.want;
  EXPECT_EQ(planner->calls, 0);                    // creating never plans
  // The one row is "taken" itself.
  EXPECT_EQ(certificates->FindAll()->size(), 1u);  // nothing refused was stored
}

// Follows one certificate through a refused order and then a successful renewal.
TEST_F(CertServiceTest, CreateStoresAPendingRowAndOrdersInTheBackground) {
  // The outer spaces of the name and of the domains must be gone in the stored row.
  CertInput in = DNS(" www ", {" www.example.org ", "example.org"});
  // An empty challenge is stored as "dns". The key type is left at its default too and is stored
  // as "ec256".
  in.Challenge = "";
  in.Profile = " shortlived ";
  in.ShortlivedAcknowledged = true;
  // The longest lifetime accepted; 366 is refused in the case list above.
  in.LifetimeDays = 365;
  auto created = service->Create(in);
  ASSERT_OK(created);
  const auto row = Raw(created->Certificate.ID);
  EXPECT_EQ(row.Name, "www");
  EXPECT_EQ(row.Domains, R"(["www.example.org","example.org"])");
  EXPECT_EQ(row.Challenge, "dns");
  EXPECT_EQ(row.KeyType, "ec256");
  EXPECT_EQ(row.Profile, "shortlived");
  EXPECT_TRUE(row.AutoRenew);
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(created->DomainsList, (std::vector<std::string>{"www.example.org", "example.org"}));
  const std::string json = ToJSON(*created);
  EXPECT_THAT(json, HasSubstr(R"("domains_list":["www.example.org","example.org"],"days_left":0,"host_count":0)"));

  // The row changes only when the background order ends.
  EXPECT_EQ(Raw(row.ID).Status, "pending");
  // The release has to come before Wait, which would otherwise wait for an order that the gate
  // holds.
  gate.release();
  service->Wait();
  EXPECT_EQ(Raw(row.ID).Status, "error");
  EXPECT_EQ(Raw(row.ID).LastError, "bestellung: refused");
  // A refused order leaves nothing new to publish, so it neither plans nor wakes the reconciler.
  EXPECT_EQ(planner->calls, 0);
  EXPECT_EQ(trigger.calls, 0);

  // A successful order plans and wakes the reconciler.
  certs::testing::PKI pki;
  // Makes a CA and a leaf signed by it. Each key comes before the certificate that uses it, and
  // the CA before the leaf.
  pki.Key("ca.key", "ec");
  pki.SelfSigned("ca.pem", "ca.key", "/CN=svc-test-ca");
  pki.Key("leaf.key", "ec");
  pki.Issued("leaf.pem", "leaf.key", "/CN=www.example.org", "ca.pem", "ca.key");
  // No order runs at this point, because Wait has returned, so the answer can be replaced without
  // a lock.
  answer = certs::OrderResult{pki.Read("leaf.pem"), pki.Read("leaf.key"), "", std::nullopt};
  // The gate is still open from the first order, so this one runs straight through.
  ASSERT_OK(service->Renew(row.ID));
  service->Wait();
  EXPECT_EQ(Raw(row.ID).Status, "active");
  EXPECT_EQ(planner->calls, 1);
  EXPECT_EQ(trigger.calls, 1);
  auto got = service->Get(row.ID);
  ASSERT_OK(got);
  EXPECT_THAT(ToJSON(*got), ::testing::Not(HasSubstr("BEGIN")));  // neither certificate nor key text
}

TEST_F(CertServiceTest, HTTPNeedsAPublicProxyNode) {
  gate.release();
  CertInput in = DNS("web");
  in.Challenge = "http";
  // The helper has also set a DNS credential. The last check shows that the service does not store
  // it for an http challenge.
  in.HTTPProxyNodeID = publicNode;
  auto created = service->Create(in);
  ASSERT_OK(created);
  EXPECT_EQ(Raw(created->Certificate.ID).Challenge, "http");
  EXPECT_EQ(Raw(created->Certificate.ID).HTTPProxyNodeID, publicNode);
  EXPECT_FALSE(Raw(created->Certificate.ID).DNSProviderCredentialID);
}

TEST_F(CertServiceTest, UpdateKeepsTheIssuedStateAndPlans) {
  gate.release();
  auto created = service->Create(DNS("www"));
  ASSERT_OK(created);
  // The background order must have ended before the row is edited by hand, or its "error" status
  // could overwrite the edit.
  service->Wait();
  auto row = Raw(created->Certificate.ID);
  row.Status = "active";
  row.CertPEM = "PEM";
  row.SerialNumber = "42";
  // One hour before the service's clock, so the certificate counts as expired although its stored
  // status is "active".
  row.NotAfter = now - std::chrono::hours(1);
  row.LastError = "";
  ASSERT_OK(certificates->Update(row));

  CertInput in = DNS("www2", {"other.example"});
  in.KeyType = "rsa4096";
  in.AutoRenew = false;
  auto updated = service->Update(row.ID, in);
  ASSERT_OK(updated);
  // Neither Create nor its refused order planned, so this one call belongs to Update.
  EXPECT_EQ(planner->calls, 1);
  const auto stored = Raw(row.ID);
  EXPECT_EQ(stored.Name, "www2");
  EXPECT_EQ(stored.KeyType, "rsa4096");
  EXPECT_FALSE(stored.AutoRenew);
  EXPECT_EQ(stored.CertPEM, "PEM");
  EXPECT_EQ(stored.SerialNumber, "42");
  EXPECT_EQ(stored.Status, "active");
  // Shown as expired an hour after its end; the stored status stays.
  EXPECT_EQ(updated->Certificate.Status, "expired");
  EXPECT_EQ(updated->DaysLeft, 0);
  EXPECT_EQ(orders.load(), 1);  // updating orders nothing

  // An error of the planner reaches the caller of Update with its text unchanged.
  planner->fail = errs::New("plan failed");
  EXPECT_EQ(service->Update(row.ID, in).error().text(), "plan failed");
  EXPECT_TRUE(errs::Is(service->Update(999, in).error(), storage::ErrNotFound()));
}

TEST_F(CertServiceTest, UploadsAreStoredActiveAndNeverChange) {
  certs::testing::PKI pki;
  pki.Key("leaf.key", "ec");
  // Subject and alternative name are both up.example, and the stored list holds that name once.
  pki.SelfSigned("leaf.pem", "leaf.key", "/CN=up.example", "-addext subjectAltName=DNS:up.example");
  auto up = service->Upload(" uploaded ", pki.Read("leaf.pem"), pki.Read("leaf.key"));
  ASSERT_OK(up);
  EXPECT_EQ(planner->calls, 1);
  const auto row = Raw(up->Certificate.ID);
  EXPECT_EQ(row.Name, "uploaded");
  EXPECT_EQ(row.Source, "upload");
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.Domains, R"(["up.example"])");
  // The key is stored sealed. The fixture can open it because the engine was given the same box.
  EXPECT_EQ(*box.Open(row.PrivateKeyPEM), pki.Read("leaf.key"));
  EXPECT_EQ(row.Fingerprint, certs::Fingerprint(pki.Read("leaf.pem"), pki.Read("leaf.key")));

  // The input is valid and its name is free, so the source of the row is the only reason left to
  // refuse.
  EXPECT_EQ(Refusal(service->Update(row.ID, DNS("valid-input")).error()), "errors.cert.upload_immutable");
  EXPECT_EQ(Refusal(service->Order(row.ID)), "errors.cert.order_acme_only");
  EXPECT_EQ(Refusal(service->Upload("uploaded", pki.Read("leaf.pem"), pki.Read("leaf.key")).error()),
            "errors.cert.name_taken name=uploaded");
  EXPECT_EQ(Refusal(service->Upload("bad-pair", "no pem", pki.Read("leaf.key")).error()), "errors.cert.pem_missing");
  EXPECT_TRUE(errs::Is(service->Order(999), storage::ErrNotFound()));
}

TEST_F(CertServiceTest, DeleteIsRefusedWhileHostsUseTheCertificate) {
  const auto cert = AddCertificate("shared");
  // Two hosts refer to the certificate, which gives the count=2 in the refusal and the host count
  // of 2 in the view.
  for (const char* host : {"a.example", "b.example"}) {
    domain::ProxyHost h;
    h.Hostname = host;
    h.CertificateID = cert.ID;
    ASSERT_OK(hosts->Create(h));
  }
  EXPECT_EQ(Refusal(service->Delete(cert.ID)), "errors.cert.in_use count=2");
  auto got = service->Get(cert.ID);
  ASSERT_OK(got);
  EXPECT_EQ(got->HostCount, 2);
  // A refused deletion changes nothing, so it does not plan; the successful one below does.
  EXPECT_EQ(planner->calls, 0);
  const auto unused = AddCertificate("unused");
  EXPECT_OK(service->Delete(unused.ID));
  EXPECT_EQ(planner->calls, 1);
  // A second deletion finds no row, which proves that the first one removed it.
  EXPECT_TRUE(errs::Is(service->Delete(unused.ID), storage::ErrNotFound()));
}

}  // namespace
}  // namespace vyr::core::services

namespace vyr::core::services {
namespace {

// Repeated requests for one certificate join its waiting order; a flood of requests makes
// one order per certificate, not one thread each, and a full line answers "come back later".
TEST_F(CertServiceTest, RepeatedOrdersJoinTheWaitingOneAndAFullQueueRefuses) {
  auto created = service->Create(DNS("joined"));
  ASSERT_OK(created);
  const auto id = created->Certificate.ID;
  // Once its first order runs, the certificate can wait in the line once more.
  for (int i = 0; i < 2000 && entered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(entered.load(), 1);
  // The first of these requests puts a second order in line and the other 49 join it, so together
  // they add one order.
  for (int i = 0; i < 50; ++i) ASSERT_OK(service->Order(id));
  std::vector<std::uint64_t> others;
  errs::Error refused;
  // The bound ends the loop if the line never fills up; the assertion after it then fails.
  for (int i = 0; i < 100 && refused.ok(); ++i) {
    auto other = service->Create(DNS("other-" + std::to_string(i)));
    if (!other.ok()) {
      refused = other.error();
      break;
    }
    // The size doubles as the number of the refused name: after other-0 to other-4 were accepted,
    // it is 5 and other-5 was refused.
    others.push_back(other->Certificate.ID);
  }
  ASSERT_FALSE(refused.ok());
  const OrderQueueFull* full = AsOrderQueueFull(refused);
  ASSERT_NE(full, nullptr) << refused.text();
  EXPECT_EQ(full->RetryAfter, certs::kOrderQueueRetryAfter);
  // Refused before anything was stored; a repeated order of a waiting certificate still joins.
  EXPECT_FALSE(certificates->ExistsByName("other-" + std::to_string(others.size()), 0).value());
  EXPECT_OK(service->Order(others.back()));
  gate.release();
  service->Wait();
  // The first order, the one the 50 requests joined, and one per other certificate.
  EXPECT_EQ(orders.load(), static_cast<int>(2 + others.size()));
}

}  // namespace
}  // namespace vyr::core::services
