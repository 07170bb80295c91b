// The renewer's pass over real repositories with the ACME conversation replaced: which
// certificates are ordered, which events are written, when the planner runs.

#include "internal/core/certificates/renewer.hpp"
#include "internal/errs/errs_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/certificates/pki_test_support.hpp"
#include "internal/i18n/message.hpp"
#include "internal/storage/database_test_support.hpp"

namespace vyr::core::certificates {
namespace {

namespace repos = storage::repositories;
using std::chrono::hours;
using std::chrono::minutes;

const domain::Time kNow = domain::Time(std::chrono::seconds(1'800'000'000));

struct RenewerFixture : ::testing::Test {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::CertificateRepository> certs = repos::NewCertificateRepository(db);
  std::shared_ptr<repos::ACMEAccountRepository> accounts = repos::NewACMEAccountRepository(db);
  std::shared_ptr<repos::DNSProviderCredentialRepository> creds = repos::NewDNSProviderCredentialRepository(db);
  std::shared_ptr<repos::EventRepository> events = repos::NewEventRepository(db);
  std::vector<std::string> ordered;
  errs::Result<OrderResult> issued = errs::New("replaced conversation failed");
  int plans = 0;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Renewer> renewer;

  void SetUp() override {
    EngineDeps d;
    d.certs = certs;
    d.accounts = accounts;
    d.provider = creds;
    d.box = *crypto::NewBox(std::string(32, 'k'));
    d.now = [] { return kNow; };
    // Jobs are built for real; the conversation itself is replaced.
    d.order = [this](const lifecycle::Context&, const Job& job) -> errs::Result<OrderResult> {
      ordered.push_back(job.Domains.at(0));
      if (job.Domains.at(0) == "ok.example") return issued;
      return errs::New("replaced conversation failed");
    };
    // The renewal date of a renewed certificate is two thirds of its validity.
    d.ariWindow = [](const lifecycle::Context&, std::string_view,
                     const ParsedCertificate&) -> errs::Result<std::optional<domain::Time>> {
      return std::optional<domain::Time>();
    };
    engine = std::make_unique<Engine>(std::move(d));
    renewer = std::make_unique<Renewer>(RenewerDeps{
        engine.get(), events,
        [this] {
          ++plans;
          return errs::Error();
        },
        std::chrono::seconds(3600), std::make_shared<logging::Logger>(logging::Level::Error, [](std::string_view) {})});
  }

  domain::Certificate Add(const std::string& name, std::optional<domain::Time> notAfter, std::string status = "active",
                          std::string profile = "", std::string source = "upload") {
    domain::Certificate c;
    c.Name = name;
    c.Domains = "[]";
    c.Source = std::move(source);
    c.Status = std::move(status);
    c.Profile = std::move(profile);
    c.NotAfter = notAfter;
    EXPECT_OK(certs->Create(c));
    return c;
  }

  std::vector<std::string> Messages() {
    auto all = events->FindAll("", 0, false, 0);
    EXPECT_OK(all);
    std::vector<std::string> out;
    for (auto it = all->rbegin(); it != all->rend(); ++it) out.push_back(it->Type + " " + it->Message);
    return out;
  }
};

TEST_F(RenewerFixture, ExpiryThresholds) {
  Add("a-71h", kNow + hours(71) + minutes(30));
  Add("b-73h", kNow + hours(73));
  Add("c-short-23h", kNow + hours(23), "active", "shortlived");
  Add("d-short-30h", kNow + hours(30), "active", "shortlived");
  Add("e-expired", kNow - hours(1), "error");
  Add("f-pending", kNow - hours(1), "pending");
  Add("g-no-date", std::nullopt);
  renewer->CheckExpiry();
  const std::string date71 = EventDate(kNow + hours(71) + minutes(30));
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                "cert_expiry " + i18n::M("events.cert.expiring", "name", "a-71h", "hours", 71, "date", date71).Encode(),
                "cert_expiry " + i18n::M("events.cert.expiring", "name", "c-short-23h", "hours", 23, "date",
                                         EventDate(kNow + hours(23)))
                                     .Encode(),
                "cert_expiry " +
                    i18n::M("events.cert.expired", "name", "e-expired", "date", EventDate(kNow - hours(1))).Encode(),
            }));
}

TEST(RenewerDates, YearMonthDayHourMinuteInUTC) {
  EXPECT_EQ(EventDate(*text::ParseRFC3339("2026-03-01T14:05:59Z")), "2026-03-01 14:05");
  EXPECT_EQ(EventDate(*text::ParseRFC3339("2026-03-01T01:05:00+02:00")), "2026-02-28 23:05");
}

TEST_F(RenewerFixture, TwoDueCertificatesOneFailingGiveOneEventAndOnePlan) {
  testing::PKI pki;
  pki.Key("ca.key", "ec");
  pki.SelfSigned("ca.pem", "ca.key", "/CN=renewer-test-ca");
  pki.Key("leaf.key", "ec");
  pki.Issued("leaf.pem", "leaf.key", "/CN=ok.example", "ca.pem", "ca.key", "20270110000000Z", "20270410000000Z");
  issued = OrderResult{pki.Read("leaf.pem"), pki.Read("leaf.key"), "", std::nullopt};

  domain::ACMEAccount account;
  account.Name = "le";
  account.DirectoryURL = "https://ca.invalid/dir";
  ASSERT_OK(accounts->Create(account));
  auto due = [&](const std::string& name, const std::string& domains, domain::Time notAfter) {
    domain::Certificate c;
    c.Name = name;
    c.Domains = domains;
    c.Source = "acme";
    c.ACMEAccountID = account.ID;
    c.Challenge = "http";
    c.HTTPProxyNodeID = 1;
    c.AutoRenew = true;
    c.Status = "active";
    c.RenewAfter = kNow - hours(1);
    c.NotAfter = notAfter;
    EXPECT_OK(certs->Create(c));
    return c;
  };
  due("one", R"(["ok.example"])", kNow + hours(24 * 20));
  due("two", R"(["fails.example"])", kNow + hours(24 * 20));
  due("three-expired", R"(["ok.example"])", kNow - hours(2));

  renewer->Run(lifecycle::Context::Background());
  EXPECT_EQ(ordered, (std::vector<std::string>{"ok.example", "fails.example"}));  // the expired one is not ordered
  EXPECT_EQ(plans, 1);
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(
      messages[0],
      "cert_renewal_missing " +
          i18n::M("events.cert.renewal_failed", "name", "two", "detail", "replaced conversation failed").Encode());
  EXPECT_THAT(messages[1], ::testing::HasSubstr("events.cert.expired"));
  EXPECT_THAT(messages[1], ::testing::HasSubstr("three-expired"));

  // Nothing due that succeeds: no plan; the expired certificate is reported again.
  ordered.clear();
  issued = errs::New("replaced conversation failed");
  renewer->Run(lifecycle::Context::Background());
  EXPECT_EQ(plans, 1);
  EXPECT_EQ(ordered.size(), 1u);  // "one" is not due any more; "two" fails again
  messages = Messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_THAT(messages[2], ::testing::HasSubstr("\"name\":\"two\""));
  EXPECT_THAT(messages[3], ::testing::HasSubstr("three-expired"));
}

}  // namespace
}  // namespace vyr::core::certificates
