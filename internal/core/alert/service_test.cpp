/*
 * Runs the alert service against a migrated in-memory database with the real repositories and box,
 * while both senders are lambdas that record their calls or fail on demand. AlertFixture holds the
 * database, the recordings and the failure flags, and Make builds a service wired to them. The
 * loop tests call Run directly, or Start with a scripted sleep, so no test waits for real time.
 * Expected event ids start at 1 because each fixture opens its own empty database. The mail text
 * tests call the free functions without a fixture.
 */
#include "internal/core/alert/service.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"
#include "internal/i18n/error.hpp"
#include "internal/i18n/message.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::core::alert {
namespace {

namespace repos = storage::repositories;

// Reduces an error to its message key, so the checks don't depend on wording. An error without a
// message gets the prefix "plain: ", which matches no key and shows its text when the check fails.
std::string Key(const errs::Error& err) {
  const auto* m = i18n::AsMessageError(err);
  return m ? m->message().Key : "plain: " + err.text();
}

// The service from Make keeps raw pointers to the repositories, and its lambdas capture this
// fixture. The fixture must therefore outlive the service and stay where it is; the tests declare
// it first.
struct AlertFixture {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::AlertRepository> settings = repos::NewAlertRepository(db);
  std::shared_ptr<repos::EventRepository> events = repos::NewEventRepository(db);
  crypto::Box box = *crypto::NewBox(std::string(32, 'a'));
  std::vector<std::string> mails;    // subject per delivered mail
  std::vector<std::uint64_t> hooks;  // event id per webhook call
  // Both flags are read at each call, so a test can switch a failure on and off after Make.
  bool smtpFails = false;
  bool hookFails = false;
  std::vector<std::string> logLines;

  std::unique_ptr<Service> Make() {
    ServiceDeps d;
    d.settings = settings.get();
    d.events = events.get();
    d.logger = std::make_shared<logging::Logger>(logging::Level::Debug,
                                                 [this](std::string_view l) { logLines.emplace_back(l); });
    d.smtpSender = [this](const domain::AlertSettings&, const std::string& password, const std::string& subject,
                          const std::string&) {
      // A failing call returns before it is recorded, so mails and hooks list successful
      // deliveries only.
      if (smtpFails) return errs::New("smtp down");
      // Appending the password shows that the service opened the sealed value before calling the
      // sender.
      mails.push_back(subject + " pw=" + password);
      return errs::Error();
    };
    d.webhookSender = [this](const lifecycle::Context&, const domain::AlertSettings&, const std::string&,
                             const domain::Event& e) {
      if (hookFails) return errs::New("webhook: HTTP 500");
      hooks.push_back(e.ID);
      return errs::Error();
    };
    // The service gets a copy of the box, so a test can open with f.box what the service has
    // sealed.
    return std::make_unique<Service>(std::move(d), box);
  }
  void AddEvents(int n) {
    for (int i = 0; i < n; ++i) {
      domain::Event e;
      e.Type = "site_down";
      e.Message = i18n::M("events.alert.test").Encode();
      // ASSERT_OK leaves the function on failure, which is why this helper returns void.
      ASSERT_OK(events->Create(e));
    }
  }
  int Unalerted() {
    int n = 0;
    // Reads the flags back from the database, so the tests check what was stored and not what the
    // service believes.
    for (const auto& e : *events->FindAll("", 0, false, 0)) n += e.Alerted ? 0 : 1;
    return n;
  }
};

// Valid settings with both channels on. Each validation case spoils one field of them, so a
// refusal can be traced to that field.
domain::AlertSettings Both() {
  domain::AlertSettings s;
  s.SMTPEnabled = true;
  s.SMTPHost = "mail.example";
  s.SMTPFrom = "vyr@example.org";
  s.SMTPTo = "ops@example.org";
  s.WebhookEnabled = true;
  s.WebhookURL = "https://hooks.example/x";
  return s;
}

TEST(AlertSettingsSave, ValidationTable) {
  AlertFixture f;
  auto svc = f.Make();
  auto with = [](auto change) {
    domain::AlertSettings s = Both();
    change(s);
    return s;
  };
  const std::vector<std::pair<domain::AlertSettings, std::string>> cases = {
      {with([](auto& s) { s.SMTPHost = "  "; }), "errors.alert.smtp_incomplete"},
      {with([](auto& s) { s.SMTPTo = ""; }), "errors.alert.smtp_incomplete"},
      {with([](auto& s) { s.WebhookURL = "ftp://x"; }), "errors.alert.webhook_scheme"},
      {with([](auto& s) { s.WebhookURL = " https://x"; }), "errors.alert.webhook_scheme"},
      {with([](auto& s) { s.SMTPTo = "ops@example.org\r\nBcc: all@example.org"; }), "errors.alert.header_chars"},
      {with([](auto& s) { s.SMTPFrom = "vyr@example.org\nX: y"; }), "errors.alert.header_chars"},
      {with([](auto& s) { s.Language = "fr"; }), "errors.common.language_unknown"},
  };
  for (const auto& [input, key] : cases) {
    auto saved = svc->SaveSettings(input, "", "");
    ASSERT_FALSE(saved.ok()) << key;
    EXPECT_EQ(Key(saved.error()), key);
  }
  EXPECT_FALSE(svc->Settings()->SMTPEnabled);  // nothing stored

  domain::AlertSettings ok = Both();
  // Trailing spaces pass the scheme check and are trimmed; port 0 becomes 587.
  ok.WebhookURL = "https://hooks.example/x  ";
  ok.SMTPPort = 0;
  auto saved = svc->SaveSettings(ok, "pw", "tok");
  ASSERT_OK(saved);
  EXPECT_EQ(saved->WebhookURL, "https://hooks.example/x");
  EXPECT_EQ(saved->SMTPPort, 587);
  // The sealed text itself is compared, which shows that the second save left the stored value
  // untouched.
  const std::string sealedPassword = saved->SMTPPassword;
  auto again = svc->SaveSettings(ok, "", "");
  EXPECT_EQ(again->SMTPPassword, sealedPassword);  // an empty password keeps the stored one
  EXPECT_EQ(*f.box.Open(again->WebhookToken), "tok");
}

// An event counts as alerted only once every enabled channel took it; a failing channel
// sends the event again on the next pass, through both channels.
TEST(AlertLoop, AlertedOnlyAfterEveryChannelDelivered) {
  AlertFixture f;
  auto svc = f.Make();
  ASSERT_OK(svc->SaveSettings(Both(), "secret", ""));
  f.AddEvents(2);
  // Only mail fails: the webhook still gets events 1 and 2, yet neither is marked, so the next
  // pass sends both again.
  f.smtpFails = true;
  svc->Run(lifecycle::Context::Background());
  EXPECT_EQ(f.Unalerted(), 2);
  EXPECT_EQ(f.hooks, (std::vector<std::uint64_t>{1, 2}));
  svc->Run(lifecycle::Context::Background());
  EXPECT_EQ(f.hooks, (std::vector<std::uint64_t>{1, 2, 1, 2}));  // the same events again
  f.smtpFails = false;
  svc->Run(lifecycle::Context::Background());
  EXPECT_EQ(f.Unalerted(), 0);
  EXPECT_EQ(f.mails.size(), 2u);
  EXPECT_EQ(f.mails[0], "[VYR] Site down pw=secret");
  // Nothing is unalerted any more, so one more pass adds no mail.
  svc->Run(lifecycle::Context::Background());
  EXPECT_EQ(f.mails.size(), 2u);
  // The failures were logged without the password.
  bool logged = false;
  for (const auto& l : f.logLines) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    logged = logged || l.find("smtp alert failed") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// 60 events are ten more than one pass takes, so sending them needs exactly two passes.
TEST(AlertLoop, BothOffAccumulatesThenSendsFiftyPerPassOldestFirst) {
  AlertFixture f;
  auto svc = f.Make();
  f.AddEvents(60);
  // A new settings row has both channels off, so this pass returns before it reads any events.
  svc->Run(lifecycle::Context::Background());
  EXPECT_EQ(f.Unalerted(), 60);
  domain::AlertSettings hookOnly;
  hookOnly.WebhookEnabled = true;
  hookOnly.WebhookURL = "http://127.0.0.1:1/x";
  ASSERT_OK(svc->SaveSettings(hookOnly, "", ""));
  // One pass per tick of the interval, the first one interval after start.
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::size_t> sentBeforeTick;
  // A second service over the same database. Its interval isn't set, so the recorded waits check
  // the default of 60 seconds. The mail sender stays empty too, which falls back to SendMail, but
  // mail is off in these settings.
  ServiceDeps d;
  d.settings = f.settings.get();
  d.events = f.events.get();
  d.logger = std::make_shared<logging::Logger>(logging::Level::Error, [](std::string_view) {});
  d.webhookSender = [&](const lifecycle::Context&, const domain::AlertSettings&, const std::string&,
                        const domain::Event& e) {
    f.hooks.push_back(e.ID);
    return errs::Error();
  };
  // Records the wait and how many hooks had been sent by then. It returns true twice and false the
  // third time, so Start makes two passes between three sleeps, with 0, 50 and 60 sent.
  d.sleep = [&](const lifecycle::Context&, std::chrono::nanoseconds w) {
    waits.push_back(w);
    sentBeforeTick.push_back(f.hooks.size());
    return waits.size() <= 2;
  };
  Service loop(std::move(d), f.box);
  loop.Start(lifecycle::Context::Background());
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(60))));
  EXPECT_EQ(sentBeforeTick, (std::vector<std::size_t>{0, 50, 60}));
  EXPECT_EQ(f.hooks.front(), 1u);
  // Index 50 is the first hook of the second pass. Event 51 there shows that the first pass took
  // the oldest fifty.
  EXPECT_EQ(f.hooks[50], 51u);
  EXPECT_EQ(f.Unalerted(), 0);
}

TEST(AlertMail, SubjectAndBodyInBothLanguages) {
  domain::Event e;
  e.Type = "failover_switch";
  e.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + std::chrono::hours(4) +
                std::chrono::minutes(5) + std::chrono::seconds(6);
  e.Message = i18n::M("events.alert.test").Encode();
  domain::AlertSettings s;
  // No language is set, so this checks the default, English.
  Mail en = MailFor(s, e);
  EXPECT_EQ(en.subject, "[VYR] Failover");
  EXPECT_EQ(en.body, "Time: 2026-03-07 04:05:06\nType: Failover\n\nTest alert from the VYR settings\n");
  s.Language = "de";
  Mail de = MailFor(s, e);
  // The translated parts are taken from the catalogue, so a new German wording doesn't break the
  // test; the layout around them stays fixed.
  EXPECT_EQ(de.subject, "[VYR] " + i18n::Translate("de", "events.types.failover_switch", {}));
  EXPECT_EQ(de.body, "Zeit: 2026-03-07 04:05:06\nTyp: " + i18n::Translate("de", "events.types.failover_switch", {}) +
                         "\n\n" + i18n::Translate("de", "events.alert.test", {}) + "\n");
  // The message follows the language while the type stays raw, and a time of whole seconds is
  // written without a fraction.
  EXPECT_EQ(WebhookBody(s, e),
            "{\"message\":\"" + i18n::Translate("de", "events.alert.test", {}) +
                "\",\"source\":\"vyr\",\"time\":\"2026-03-07T04:05:06Z\",\"type\":\"failover_switch\"}");
}

TEST(AlertMail, RecipientsAreTrimmedAndEmptyOnesSkipped) {
  // The commas give five pieces; the one between ",," and the one after the last comma are empty
  // and drop out.
  EXPECT_EQ(Recipients(" a@x , b@y,, c@z ,"), (std::vector<std::string>{"a@x", "b@y", "c@z"}));
}

TEST(AlertTest, TestAlertSubjectChannelsAndNoChannel) {
  AlertFixture f;
  auto svc = f.Make();
  auto none = svc->SendTestAlert(lifecycle::Context::Background());
  EXPECT_EQ(Key(none), "errors.alert.no_channel");
  ASSERT_OK(svc->SaveSettings(Both(), "", ""));
  ASSERT_OK(svc->SendTestAlert(lifecycle::Context::Background()));
  // The type "test" has no catalogue text, so its key shows in the subject. No password was saved,
  // hence the empty "pw=".
  EXPECT_EQ(f.mails, (std::vector<std::string>{"[VYR] events.types.test pw="}));
  // The id is 0 because the event never went through the repository.
  EXPECT_EQ(f.hooks, (std::vector<std::uint64_t>{0}));
  f.smtpFails = true;
  auto failed = svc->SendTestAlert(lifecycle::Context::Background());
  // A refusal that names the mail server's reply; the wrapped cause and the log keep the channel.
  EXPECT_EQ(Key(failed), "errors.alert.smtp_failed");
  EXPECT_EQ(failed.text(), "The test mail could not be sent: smtp down");
  EXPECT_EQ(failed.unwrap().text(), "smtp: smtp down");
  // Must stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(f.logLines.empty());
  EXPECT_NE(f.logLines.back().find("level=WARN msg=\"test alert failed\" channel=smtp error=\"smtp: smtp down\""),
            std::string::npos)
      << f.logLines.back();
  EXPECT_EQ(f.hooks.size(), 1u);  // the webhook is then not tried
  EXPECT_EQ(f.Unalerted(), 0);    // the test event is never stored
}

}  // namespace
}  // namespace vyr::core::alert
