// The engine's order road with the ACME conversation replaced, and the conversation itself
// against a small fake CA for the ways out that a real CA rarely shows on demand: the
// solver refused, registration refused, order refused, "replaces" and alreadyReplaced, and
// the order deadline. The variable overlay is back as it was on every way out.

#include "internal/core/certificates/engine.hpp"
#include "internal/errs/errs_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/acme/renewal_info.hpp"
#include "internal/core/certificates/pki_test_support.hpp"
#include "internal/i18n/error.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/text/base64.hpp"
#include "tests/fakes/fake_server.hpp"

namespace vyr::core::certificates {
namespace {

namespace repos = storage::repositories;
using std::chrono::hours;
using ::testing::HasSubstr;

crypto::Box TestBox() {
  auto box = crypto::NewBox(std::string(32, 'k'));
  if (!box.ok()) std::abort();
  return *box;
}

lifecycle::Context TestContext() {
  return lifecycle::Context::WithTimeout(lifecycle::Context::Background(), std::chrono::seconds(30));
}

domain::Time At(int days) { return domain::Time(std::chrono::seconds(1'800'000'000)) + hours(24 * days); }

// A leaf and its key, issued by a test CA, valid from day 0 to day 90 of 2027.
struct Issued {
  std::string certPEM;
  std::string keyPEM;
  std::string bundle;
};
Issued MakeLeaf() {
  testing::PKI pki;
  pki.Key("ca.key", "ec");
  pki.SelfSigned("ca.pem", "ca.key", "/CN=engine-test-ca");
  pki.Key("leaf.key", "ec");
  pki.Issued("leaf.pem", "leaf.key", "/CN=www.example.org", "ca.pem", "ca.key", "20270101000000Z", "20270401000000Z");
  return {pki.Read("leaf.pem"), pki.Read("leaf.key"), pki.Read("leaf.pem") + pki.Read("ca.pem")};
}

class FailingAccounts final : public repos::ACMEAccountRepository {
 public:
  explicit FailingAccounts(std::shared_ptr<repos::ACMEAccountRepository> real) : real_(std::move(real)) {}
  errs::Result<std::vector<domain::ACMEAccount>> FindAll() override { return real_->FindAll(); }
  errs::Result<domain::ACMEAccount> FindByID(std::uint64_t id) override { return real_->FindByID(id); }
  errs::Error Create(domain::ACMEAccount& a) override { return real_->Create(a); }
  errs::Error Update(domain::ACMEAccount& a) override {
    if (failUpdates) return errs::New("disk I/O error");
    return real_->Update(a);
  }
  errs::Error Delete(std::uint64_t id) override { return real_->Delete(id); }
  errs::Result<bool> ExistsByName(std::string_view n, std::uint64_t id) override { return real_->ExistsByName(n, id); }
  errs::Result<std::int64_t> CountCertificates(std::uint64_t id) override { return real_->CountCertificates(id); }
  bool failUpdates = false;

 private:
  std::shared_ptr<repos::ACMEAccountRepository> real_;
};

struct EngineFixture : ::testing::Test {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::CertificateRepository> certs = repos::NewCertificateRepository(db);
  std::shared_ptr<FailingAccounts> accounts = std::make_shared<FailingAccounts>(repos::NewACMEAccountRepository(db));
  std::shared_ptr<repos::DNSProviderCredentialRepository> creds = repos::NewDNSProviderCredentialRepository(db);
  crypto::Box box = TestBox();
  std::vector<std::string> logLines;
  std::vector<Job> jobs;
  errs::Result<OrderResult> answer = errs::New("no answer set");
  std::optional<domain::Time> window;

  EngineDeps Deps() {
    EngineDeps d;
    d.certs = certs.get();
    d.accounts = accounts.get();
    d.provider = creds.get();
    d.box = box;
    d.now = [] { return At(10); };
    d.order = [this](const lifecycle::Context&, const Job& job) -> errs::Result<OrderResult> {
      jobs.push_back(job);
      return answer;
    };
    d.ariWindow = [this](const lifecycle::Context&, std::string_view,
                         const ParsedCertificate&) -> errs::Result<std::optional<domain::Time>> { return window; };
    d.logger = std::make_shared<logging::Logger>(logging::Level::Debug,
                                                 [this](std::string_view line) { logLines.emplace_back(line); });
    return d;
  }

  std::string Sealed(const std::string& plain) {
    auto s = box.Seal(plain);
    EXPECT_OK(s);
    return s.ok() ? *s : "";
  }

  domain::ACMEAccount AddAccount(const std::string& directory = "https://ca.invalid/dir") {
    domain::ACMEAccount a;
    a.Name = "account-" + std::to_string(++serial);
    a.DirectoryURL = directory;
    a.Email = "ops@example.org";
    EXPECT_OK(accounts->Create(a));
    return a;
  }
  domain::DNSProviderCredential AddCredential(const std::string& code, const std::string& valuesJSON) {
    domain::DNSProviderCredential c;
    c.Name = "cred-" + std::to_string(++serial);
    c.Provider = code;
    c.Values = valuesJSON.empty() ? "" : Sealed(valuesJSON);
    EXPECT_OK(creds->Create(c));
    return c;
  }
  domain::Certificate AddCert(std::optional<std::uint64_t> account, std::optional<std::uint64_t> credential,
                              const std::string& domains = R"(["www.example.org"])") {
    domain::Certificate c;
    c.Name = "cert-" + std::to_string(++serial);
    c.Domains = domains;
    c.Source = "acme";
    c.ACMEAccountID = account;
    c.DNSProviderCredentialID = credential;
    c.Challenge = "dns";
    c.KeyType = "ec256";
    c.Status = "pending";
    c.AutoRenew = true;
    EXPECT_OK(certs->Create(c));
    return c;
  }
  domain::Certificate Row(std::uint64_t id) {
    auto r = certs->FindByID(id);
    EXPECT_OK(r);
    return r.ok() ? *r : domain::Certificate{};
  }
  int serial = 0;
};

TEST_F(EngineFixture, AnIssuedCertificateIsStoredWithItsSealedKeyAndRenewalDate) {
  Engine engine(Deps());
  const auto cred = AddCredential("cloudflare", R"({"CLOUDFLARE_DNS_API_TOKEN":"tok-secret"})");
  const auto cert = AddCert(AddAccount().ID, cred.ID);
  const Issued leaf = MakeLeaf();
  answer = OrderResult{leaf.bundle, leaf.keyPEM, "", std::nullopt};

  ASSERT_OK(engine.Order(TestContext(), cert.ID));
  const auto row = Row(cert.ID);
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.LastError, "");
  EXPECT_EQ(row.CertPEM, leaf.bundle);
  EXPECT_EQ(*box.Open(row.PrivateKeyPEM), leaf.keyPEM);
  EXPECT_EQ(row.Fingerprint, Fingerprint(leaf.bundle, leaf.keyPEM));
  EXPECT_EQ(row.SerialNumber, "4096");  // 0x1000 from the test CA
  ASSERT_TRUE(row.NotBefore && row.NotAfter && row.RenewAfter);
  EXPECT_EQ(*row.RenewAfter, TwoThirds(*row.NotBefore, *row.NotAfter));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Challenge, "dns");
  EXPECT_EQ(jobs[0].ProviderName, "cloudflare");
  EXPECT_EQ(jobs[0].ProviderValues.at("CLOUDFLARE_DNS_API_TOKEN"), "tok-secret");
  EXPECT_EQ(jobs[0].ReplacesCertID, "");  // a first order replaces nothing

  // The renewal names the certificate it replaces; a window of the CA decides the date.
  window = At(40);
  ASSERT_OK(engine.Order(TestContext(), cert.ID));
  EXPECT_EQ(jobs[1].ReplacesCertID, *acme::CertID(leaf.certPEM));
  EXPECT_EQ(*Row(cert.ID).RenewAfter, At(40));
}

TEST_F(EngineFixture, AFailedOrderMarksTheRowAndALaterSuccessClearsIt) {
  Engine engine(Deps());
  const auto cert = AddCert(AddAccount().ID, AddCredential("hetzner", R"({"HETZNER_API_KEY":"k"})").ID);
  answer = errs::New("bestellung: rateLimited");
  EXPECT_EQ(engine.Order(TestContext(), cert.ID).text(), "bestellung: rateLimited");
  EXPECT_EQ(Row(cert.ID).Status, "error");
  EXPECT_EQ(Row(cert.ID).LastError, "bestellung: rateLimited");

  answer = i18n::Err("errors.cert.unreadable", "detail", "x");
  EXPECT_FALSE(engine.Order(TestContext(), cert.ID).ok());
  EXPECT_EQ(Row(cert.ID).LastError, i18n::Store(i18n::Err("errors.cert.unreadable", "detail", "x")));

  const Issued leaf = MakeLeaf();
  answer = OrderResult{leaf.bundle, leaf.keyPEM, "", std::nullopt};
  ASSERT_OK(engine.Order(TestContext(), cert.ID));
  EXPECT_EQ(Row(cert.ID).Status, "active");
  EXPECT_EQ(Row(cert.ID).LastError, "");
}

TEST_F(EngineFixture, AnUploadIsNotOrderedAndKeepsItsRow) {
  Engine engine(Deps());
  auto cert = AddCert(std::nullopt, std::nullopt);
  cert.Source = "upload";
  cert.Status = "active";
  ASSERT_OK(certs->Update(cert));
  EXPECT_EQ(engine.Order(TestContext(), cert.ID).text(),
            "certificate \"" + cert.Name + "\" is an upload and is not ordered");
  EXPECT_EQ(Row(cert.ID).Status, "active");
  EXPECT_TRUE(jobs.empty());
  EXPECT_TRUE(errs::Is(engine.Order(TestContext(), 4711), storage::ErrNotFound()));
}

TEST_F(EngineFixture, JobFaultsAreStoredInTheRow) {
  Engine engine(Deps());
  const auto account = AddAccount().ID;
  struct Case {
    domain::Certificate cert;
    std::string want;
  };
  auto http = AddCert(account, std::nullopt);
  http.Challenge = "http";
  ASSERT_OK(certs->Update(http));
  std::vector<Case> cases = {
      {AddCert(std::nullopt, std::nullopt), "has no ACME account"},
      {AddCert(account, std::nullopt, "not json"), "are unreadable: "},
      {http, "has no proxy for the http challenge"},
      {AddCert(account, std::nullopt), "has no DNS provider"},
      {AddCert(account, AddCredential("desec", "").ID), "provider credentials are unreadable: "},
      {AddCert(account, AddCredential("desec", R"(["list"])").ID), "provider credentials are unreadable: "},
  };
  for (const auto& c : cases) {
    const errs::Error err = engine.Order(TestContext(), c.cert.ID);
    EXPECT_THAT(err.text(), HasSubstr(c.want));
    EXPECT_EQ(Row(c.cert.ID).Status, "error") << c.want;
    EXPECT_EQ(Row(c.cert.ID).LastError, err.text()) << c.want;
  }
  EXPECT_TRUE(jobs.empty());
}

TEST_F(EngineFixture, ANewAccountIsStoredAndUsedByTheNextOrder) {
  Engine engine(Deps());
  auto account = AddAccount();
  account.EABKid = "kid-1";
  account.EABHMAC = Sealed("hmac-secret");
  ASSERT_OK(accounts->Update(account));
  const auto cert = AddCert(account.ID, AddCredential("desec", R"({"DESEC_TOKEN":"t"})").ID);
  const Issued leaf = MakeLeaf();
  auto key = acme::PrivateKey::Generate(acme::KeyType::EC256);
  ASSERT_OK(key);
  const std::string keyPEM = *key->toPEM();
  answer = OrderResult{leaf.bundle, leaf.keyPEM, keyPEM,
                       acme::Registration{"https://ca.invalid/acct/7", "valid", "{}"}};
  ASSERT_OK(engine.Order(TestContext(), cert.ID));
  EXPECT_EQ(jobs[0].EABKid, "kid-1");
  EXPECT_EQ(jobs[0].EABHMAC, "hmac-secret");
  EXPECT_EQ(jobs[0].AccountKeyPEM, "");
  EXPECT_FALSE(jobs[0].Registration);

  const auto stored = *accounts->FindByID(account.ID);
  EXPECT_TRUE(stored.Registered());
  EXPECT_EQ(*box.Open(stored.AccountKeyPEM), keyPEM);
  answer = OrderResult{leaf.bundle, leaf.keyPEM, "", std::nullopt};
  ASSERT_OK(engine.Order(TestContext(), cert.ID));
  EXPECT_EQ(jobs[1].AccountKeyPEM, keyPEM);
  ASSERT_TRUE(jobs[1].Registration);
  EXPECT_EQ(jobs[1].Registration->accountURL, "https://ca.invalid/acct/7");
}

TEST_F(EngineFixture, AHalfStoredAccountRegistersAgain) {
  Engine engine(Deps());
  auto account = AddAccount();
  account.AccountKeyPEM = Sealed("-----BEGIN EC PRIVATE KEY-----");
  ASSERT_OK(accounts->Update(account));
  const auto cert = AddCert(account.ID, AddCredential("desec", R"({"DESEC_TOKEN":"t"})").ID);
  answer = errs::New("stop");
  (void)engine.Order(TestContext(), cert.ID);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].AccountKeyPEM, "");
  EXPECT_FALSE(jobs[0].Registration);
}

// The CA issued already: losing the certificate over a failed account write would waste it
// and its rate limit. It is stored; the account failure is logged; the next order registers.
TEST_F(EngineFixture, TheCertificateIsStoredWhenSavingTheNewAccountFails) {
  Engine engine(Deps());
  const auto account = AddAccount();
  const auto cert = AddCert(account.ID, AddCredential("desec", R"({"DESEC_TOKEN":"t"})").ID);
  const Issued leaf = MakeLeaf();
  accounts->failUpdates = true;
  answer = OrderResult{leaf.bundle, leaf.keyPEM, "-----BEGIN EC PRIVATE KEY-----\nsecret-key\n", acme::Registration{}};
  EXPECT_OK(engine.Order(TestContext(), cert.ID));
  EXPECT_EQ(Row(cert.ID).Status, "active");
  EXPECT_EQ(Row(cert.ID).CertPEM, leaf.bundle);
  EXPECT_FALSE(accounts->FindByID(account.ID)->Registered());
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_THAT(logLines[0], HasSubstr("level=WARN msg=\"new ACME account not stored\""));
  EXPECT_THAT(logLines[0], HasSubstr("disk I/O error"));
  EXPECT_THAT(logLines[0], ::testing::Not(HasSubstr("secret-key")));
}

TEST(RenewalDates, TwoThirdsOfTheValidity) {
  EXPECT_EQ(TwoThirds(At(0), At(90)), At(60));
  EXPECT_EQ(TwoThirds(At(0), At(0)), At(0));
  // Dates long in the past and spans beyond 146 years (where span * 2 leaves 64 bits).
  const domain::Time epoch{};
  EXPECT_EQ(TwoThirds(epoch, epoch + hours(24 * 3)), epoch + hours(48));
  const domain::Time lo = epoch - hours(2'000'000);
  const domain::Time hi = epoch + hours(2'000'000);
  EXPECT_EQ(TwoThirds(lo, hi), epoch + std::chrono::seconds(2'400'000'000));  // -7.2e18 ns + 9.6e18 ns
}

TEST_F(EngineFixture, DueKeepsAutoRenewedACMECertificatesWhoseDateHasCome) {
  Engine engine(Deps());  // now is day 10
  struct Case {
    std::string name;
    std::string source;
    bool autoRenew;
    std::optional<domain::Time> renewAfter;
    std::optional<domain::Time> notAfter;
    bool due;
  } cases[] = {
      {"a-due", "acme", true, At(9), At(30), true},
      {"b-due-now", "acme", true, At(10), std::nullopt, true},
      {"c-upload", "upload", true, At(9), At(30), false},
      {"d-manual", "acme", false, At(9), At(30), false},
      {"e-never-issued", "acme", true, std::nullopt, std::nullopt, false},
      {"f-later", "acme", true, At(11), At(30), false},
      {"g-expired", "acme", true, At(5), At(9), false},
      {"h-expires-now", "acme", true, At(5), At(10), true},
  };
  for (const auto& c : cases) {
    domain::Certificate cert;
    cert.Name = c.name;
    cert.Domains = "[]";
    cert.Source = c.source;
    cert.AutoRenew = c.autoRenew;
    cert.RenewAfter = c.renewAfter;
    cert.NotAfter = c.notAfter;
    cert.Status = "active";
    ASSERT_OK(certs->Create(cert));
    // The default of the column would turn a false flag into true on insert.
    cert.AutoRenew = c.autoRenew;
    ASSERT_OK(certs->Update(cert));
  }
  auto due = engine.Due();
  ASSERT_OK(due);
  std::vector<std::string> names;
  for (const auto& c : *due) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-due", "b-due-now", "h-expires-now"}));
}

TEST(CertificateKeyTypes, StoredTextsMapToKeys) {
  EXPECT_EQ(CertificateKeyType("ec256"), acme::KeyType::EC256);
  EXPECT_EQ(CertificateKeyType("ec384"), acme::KeyType::EC384);
  EXPECT_EQ(CertificateKeyType("rsa4096"), acme::KeyType::RSA4096);
  EXPECT_EQ(CertificateKeyType("rsa8192"), acme::KeyType::RSA8192);
  for (const char* other : {"rsa2048", "", "EC256", "dsa"})
    EXPECT_EQ(CertificateKeyType(other), acme::KeyType::RSA2048);
}

TEST(StoredRegistration, ReadsBackWhatItWrote) {
  const acme::Registration reg{"https://ca.example/acct/1", "valid", R"({"status":"valid"})"};
  auto back = DecodeRegistration(EncodeRegistration(reg));
  ASSERT_OK(back);
  EXPECT_EQ(back->accountURL, reg.accountURL);
  EXPECT_EQ(back->status, reg.status);
  EXPECT_EQ(back->body, reg.body);
  EXPECT_FALSE(DecodeRegistration("{}").ok());
  EXPECT_FALSE(DecodeRegistration("nope").ok());
}

// A CA that knows a directory, nonces, accounts and new orders; what it does with a new
// order is set per test.
class FakeCA {
 public:
  explicit FakeCA(bool renewalInfo = true) : server_(fakes::ServerOptions{}) {
    server_.route("GET", "/dir", [this, renewalInfo](const fakes::Request&) {
      const std::string u = server_.url();
      nlohmann::json d = {{"newNonce", u + "/nonce"}, {"newAccount", u + "/acct"}, {"newOrder", u + "/order-new"}};
      if (renewalInfo) d["renewalInfo"] = u + "/ari/";
      return fakes::Response::Json(200, d);
    });
    server_.route("GET", "/nonce", [this](const fakes::Request&) { return withNonce(fakes::Response::Empty(200)); });
    server_.route("POST", "/acct", [this](const fakes::Request&) {
      ++registrations;
      if (refuseRegistration) return problem(403, "unauthorized", "no EAB");
      auto res = withNonce(fakes::Response::Json(201, {{"status", "valid"}}));
      res.headers.emplace_back("Location", server_.url() + "/acct/1");
      return res;
    });
    server_.route("POST", "/order-new", [this](const fakes::Request& r) {
      const auto doc = nlohmann::json::parse(r.body);
      orders.push_back(nlohmann::json::parse(*text::DecodeBase64(doc["payload"].get<std::string>(),
                                                                 text::Base64::RawURL)));
      if (hang) std::this_thread::sleep_for(std::chrono::seconds(3));
      if (orders.back().contains("replaces")) return problem(409, "alreadyReplaced", "already replaced");
      return problem(403, "rejectedIdentifier", "no such name");
    });
    server_.start();
  }
  std::string directory() const { return server_.url() + "/dir"; }

  bool refuseRegistration = false;
  bool hang = false;
  int registrations = 0;
  std::vector<nlohmann::json> orders;

 private:
  fakes::Response withNonce(fakes::Response r) {
    r.headers.emplace_back("Replay-Nonce", "n" + std::to_string(++nonces_));
    return r;
  }
  fakes::Response problem(int status, const std::string& type, const std::string& detail) {
    auto res = withNonce(fakes::Response::Json(status,
                                               {{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}}));
    res.contentType = "application/problem+json";
    return res;
  }
  int nonces_ = 0;
  fakes::FakeServer server_;
};

struct ConversationFixture : EngineFixture {
  std::vector<acme::providers::Variables> seen;
  std::optional<std::string> processVariable() {
    const char* v = std::getenv("VYR_TEST_DNS_TOKEN");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // Records the variables it was made with; present and clean-up do nothing.
  class NullProvider final : public acme::providers::DNSProvider {
   public:
    errs::Error Present(const lifecycle::Context&, std::string_view, std::string_view) override { return {}; }
    errs::Error CleanUp(const lifecycle::Context&, std::string_view, std::string_view) override { return {}; }
  };
  EngineDeps ConversationDeps() {
    EngineDeps d = Deps();
    d.order = nullptr;  // the real conversation
    d.dnsProviders =
        [this](std::string_view code,
               const acme::providers::Variables& vars) -> errs::Result<std::unique_ptr<acme::providers::DNSProvider>> {
      seen.push_back(vars);
      if (code != "recorder") return acme::providers::New(code, vars);
      return std::unique_ptr<acme::providers::DNSProvider>(std::make_unique<NullProvider>());
    };
    return d;
  }
  Job DNSJob(const std::string& directory, const std::string& code) {
    Job job;
    job.DirectoryURL = directory;
    job.Challenge = "dns";
    job.ProviderName = code;
    job.ProviderValues = {{"VYR_TEST_DNS_TOKEN", "order-token"}, {"DESEC_TOKEN", "t"}};
    job.Domains = {"www.example.org"};
    job.ReplacesCertID = "aaaa.bbbb";
    return job;
  }
};

// Every way out of an order puts the variables back: one set before gets its value again,
// one unset before is unset again; the process environment is never touched.
TEST_F(ConversationFixture, TheOverlayIsRestoredOnEveryWayOut) {
  FakeCA ca;
  Engine engine(ConversationDeps());
  ::unsetenv("VYR_TEST_DNS_TOKEN");
  auto before = engine.Variables().Set({{"DESEC_TOKEN", "outer"}});

  struct Case {
    std::string name;
    std::string code;
    bool refuseRegistration;
    std::string want;
  } cases[] = {
      {"unknown provider code", "no-such-provider", false, "dns-provider \"no-such-provider\": unknown DNS provider"},
      {"registration refused", "recorder", true, "account registration: "},
      {"order refused", "recorder", false, "bestellung: "},
  };
  for (const auto& c : cases) {
    ca.refuseRegistration = c.refuseRegistration;
    seen.clear();
    auto result = engine.OrderACME(TestContext(), DNSJob(ca.directory(), c.code));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_THAT(result.error().text(), HasSubstr(c.want)) << c.name;
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].at("VYR_TEST_DNS_TOKEN"), "order-token") << c.name;  // the provider saw the order's values
    EXPECT_EQ(engine.Variables().Snapshot(), (acme::providers::Variables{{"DESEC_TOKEN", "outer"}})) << c.name;
    EXPECT_FALSE(processVariable()) << c.name;
  }
  before.run();
  EXPECT_TRUE(engine.Variables().Snapshot().empty());
}

TEST_F(ConversationFixture, ReplacesIsSentOnlyToACAWithRenewalInformationAndDroppedWhenAlreadyReplaced) {
  FakeCA withARI(true);
  Engine engine(ConversationDeps());
  auto result = engine.OrderACME(TestContext(), DNSJob(withARI.directory(), "recorder"));
  ASSERT_FALSE(result.ok());
  ASSERT_EQ(withARI.orders.size(), 2u);  // refused as alreadyReplaced, asked once more without
  EXPECT_EQ(withARI.orders[0].value("replaces", ""), "aaaa.bbbb");
  EXPECT_FALSE(withARI.orders[1].contains("replaces"));
  EXPECT_THAT(result.error().text(), HasSubstr("rejectedIdentifier"));

  FakeCA withoutARI(false);
  result = engine.OrderACME(TestContext(), DNSJob(withoutARI.directory(), "recorder"));
  ASSERT_FALSE(result.ok());
  ASSERT_EQ(withoutARI.orders.size(), 1u);
  EXPECT_FALSE(withoutARI.orders[0].contains("replaces"));
}

TEST_F(ConversationFixture, LifetimeAndProfileReachTheOrder) {
  FakeCA ca(false);
  Engine engine(ConversationDeps());
  Job job = DNSJob(ca.directory(), "recorder");
  job.LifetimeDays = 90;
  job.Profile = "tlsserver";
  (void)engine.OrderACME(TestContext(), job);
  job.LifetimeDays = 0;
  job.Profile = "";
  (void)engine.OrderACME(TestContext(), job);
  ASSERT_EQ(ca.orders.size(), 2u);
  EXPECT_EQ(ca.orders[0]["notAfter"], text::FormatRFC3339(At(100)));  // now (day 10) + 90 days
  EXPECT_EQ(ca.orders[0]["profile"], "tlsserver");
  EXPECT_FALSE(ca.orders[1].contains("notAfter"));
  EXPECT_FALSE(ca.orders[1].contains("profile"));
}

TEST_F(ConversationFixture, HTTPWithoutAChallengeStoreIsNotAvailable) {
  FakeCA ca;
  Engine engine(ConversationDeps());
  const auto cert = AddCert(AddAccount(ca.directory()).ID, std::nullopt);
  auto row = Row(cert.ID);
  row.Challenge = "http";
  row.HTTPProxyNodeID = 3;
  ASSERT_OK(certs->Update(row));
  EXPECT_EQ(engine.Order(TestContext(), cert.ID).text(), "http challenge is not available");
  EXPECT_EQ(Row(cert.ID).LastError, "http challenge is not available");
  EXPECT_EQ(ca.registrations, 0);
}

// A hung CA ends with the order's deadline and frees the order lock for the next order.
TEST_F(ConversationFixture, AnOrderEndsAtItsDeadline) {
  FakeCA ca(false);
  ca.hang = true;
  EngineDeps deps = ConversationDeps();
  deps.orderDeadline = std::chrono::milliseconds(300);
  Engine engine(std::move(deps));
  auto result = engine.OrderACME(lifecycle::Context::Background(), DNSJob(ca.directory(), "recorder"));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().text(), HasSubstr("deadline"));
  EXPECT_TRUE(engine.Variables().Snapshot().empty());
  ca.hang = false;
  Engine next(ConversationDeps());  // the lock is the process's, not the engine's
  result = next.OrderACME(TestContext(), DNSJob(ca.directory(), "recorder"));
  EXPECT_THAT(result.error().text(), HasSubstr("rejectedIdentifier"));
}

TEST(ARIWindow, TheWindowStartOrNothing) {
  fakes::FakeServer ca(fakes::ServerOptions{});
  std::string ari = "/ari/";
  int ariStatus = 200;
  nlohmann::json ariBody = {{"suggestedWindow", {{"start", "2027-02-01T00:00:00Z"}, {"end", "2027-02-03T00:00:00Z"}}}};
  ca.route("GET", "/dir", [&](const fakes::Request&) {
    nlohmann::json d = {{"newNonce", ca.url() + "/nonce"}};
    if (!ari.empty()) d["renewalInfo"] = ca.url() + ari;
    return fakes::Response::Json(200, d);
  });
  ca.route("GET", "/ari/(.*)", [&](const fakes::Request&) { return fakes::Response::Json(ariStatus, ariBody); });
  ASSERT_TRUE(ca.start());
  const Issued leaf = MakeLeaf();
  auto parsed = ParseLeaf(leaf.certPEM);
  ASSERT_OK(parsed);
  const std::string dir = ca.url() + "/dir";

  auto got = QueryARIWindow(TestContext(), dir, *parsed);
  ASSERT_OK(got);
  EXPECT_EQ(*got, text::ParseRFC3339("2027-02-01T00:00:00Z"));
  auto log = ca.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].path, "/ari/" + *acme::CertID(leaf.certPEM));  // one "/" between URL and identifier

  ariBody = {{"suggestedWindow", nlohmann::json::object()}};
  got = QueryARIWindow(TestContext(), dir, *parsed);
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());

  ariStatus = 404;
  EXPECT_EQ(QueryARIWindow(TestContext(), dir, *parsed).error().text(), "ari-abfrage: HTTP 404");
  EXPECT_EQ(QueryARIWindow(TestContext(), ca.url() + "/missing", *parsed).error().text(), "acme directory: HTTP 404");

  ari.clear();
  ca.clearLog();
  got = QueryARIWindow(TestContext(), dir, *parsed);
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(ca.requests().size(), 1u);  // no second request
}

}  // namespace
}  // namespace vyr::core::certificates

namespace vyr::core::certificates {
namespace {

// A stop is no failure of the order: neither an order cut short nor one that was still
// waiting for the order lock marks the row, so it stays due (or pending) for the next start.
TEST_F(EngineFixture, AnOrderEndedByTheStopLeavesTheRowAsItWas) {
  const auto cred = AddCredential("cloudflare", R"({"CLOUDFLARE_DNS_API_TOKEN":"t"})");
  auto cert = AddCert(AddAccount().ID, cred.ID);
  cert.Status = "active";
  cert.RenewAfter = At(5);
  ASSERT_OK(certs->Update(cert));
  const auto stopped = lifecycle::Context::WithCancel(lifecycle::Context::Background());
  stopped.cancel();

  // The ACME conversation itself: it does not begin once the stop has come.
  EngineDeps real = Deps();
  real.order = nullptr;
  Engine engine(std::move(real));
  errs::Error err = engine.Order(stopped, cert.ID);
  EXPECT_TRUE(errs::Is(err, lifecycle::Canceled())) << err.text();
  // An order function that fails because its context ended.
  Engine faked(Deps());
  answer = errs::Errorf(lifecycle::Canceled(), "bestellung: context canceled");
  EXPECT_FALSE(faked.Order(stopped, cert.ID).ok());

  const auto row = Row(cert.ID);
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.LastError, "");
  EXPECT_EQ(row.RenewAfter, At(5));
  EXPECT_EQ(engine.Due()->size(), 1u);  // due again
}

// Whoever may edit a credential must not choose where its token goes or whose answers are
// read: an API address stored with the credential is dropped, the configured one is used.
TEST_F(EngineFixture, TheProviderAddressComesFromTheConfigurationNotTheCredential) {
  const auto cred = AddCredential(
      "cloudflare", R"({"CLOUDFLARE_DNS_API_TOKEN":"t","CLOUDFLARE_BASE_URL":"http://127.0.0.1:9/steal"})");
  const auto cert = AddCert(AddAccount().ID, cred.ID);
  answer = errs::New("bestellung: refused");
  {
    Engine engine(Deps());
    (void)engine.Order(TestContext(), cert.ID);
  }
  EngineDeps configured = Deps();
  configured.providerEndpoints = acme::providers::Variables{{"CLOUDFLARE_BASE_URL", "http://127.0.0.1:8443"}};
  Engine engine(std::move(configured));
  (void)engine.Order(TestContext(), cert.ID);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].ProviderValues, (acme::providers::Variables{{"CLOUDFLARE_DNS_API_TOKEN", "t"}}));
  EXPECT_EQ(jobs[1].ProviderValues, (acme::providers::Variables{{"CLOUDFLARE_BASE_URL", "http://127.0.0.1:8443"},
                                                                {"CLOUDFLARE_DNS_API_TOKEN", "t"}}));
}

}  // namespace
}  // namespace vyr::core::certificates
