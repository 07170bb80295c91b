/*
 * Brings stored events to the enabled channels. Start sleeps and then calls Run, which fetches the
 * settings and passes each unalerted event to mail and webhook; these open the sealed secret and
 * call the senders held in d_. SaveSettings is the other end of that path: it seals the secrets
 * with the same box_ that mail and webhook open them with. SendTestAlert uses the same two channel
 * methods, but with an event built in memory and with errors returned to the caller instead of
 * only logged.
 */
#include "internal/core/alert/service.hpp"

#include <cstdlib>

#include "internal/core/alert/smtp.hpp"
#include "internal/drivers/http/client.hpp"
#include "internal/i18n/error.hpp"
#include "internal/i18n/message.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/timefmt.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::alert {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

errs::Error HeaderChars() { return i18n::Err("errors.alert.header_chars"); }

// "2006-01-02 15:04:05" in UTC, the zone the events are stored in.
std::string MailTime(domain::Time t) {
  std::string s = text::FormatRFC3339(t);  // 2006-01-02T15:04:05Z
  // Characters 0-9 are the date and 11-18 the time, so the "T" and the "Z" drop out:
  // 2026-03-07T04:05:06Z becomes "2026-03-07 04:05:06".
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

// A type without a catalogue text comes out as its key, so "test" gives "events.types.test".
std::string TypeText(std::string_view lang, const std::string& type) {
  return i18n::Translate(lang, "events.types." + type, {});
}

}  // namespace

std::vector<std::string> Recipients(std::string_view to) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The last piece ends at to.size(), which sets pos to size + 1 and ends the loop. With "a@x,"
  // pos equals the size once more; substr still accepts that and yields an empty piece, which is
  // dropped.
  while (pos <= to.size()) {
    std::size_t end = to.find(',', pos);
    if (end == std::string_view::npos) end = to.size();
    std::string name = text::TrimSpace(to.substr(pos, end - pos));
    if (!name.empty()) out.push_back(std::move(name));
    pos = end + 1;
  }
  return out;
}

// The message is rendered only now, at sending time, so a changed language also applies to events
// recorded earlier.
Mail MailFor(const domain::AlertSettings& settings, const domain::Event& event) {
  const std::string lang = settings.LanguageOrDefault();
  const std::string type = TypeText(lang, event.Type);
  Mail m;
  m.subject = "[VYR] " + type;
  m.body = i18n::Translate(lang, "alerts.mail_body",
                           {{"time", MailTime(event.CreatedAt)},
                            {"type", type},
                            {"message", i18n::Text(lang, event.Message)}});
  return m;
}

std::string WebhookBody(const domain::AlertSettings& settings, const domain::Event& event) {
  json::Writer w;
  w.beginObject();
  w.member("message", i18n::Text(settings.LanguageOrDefault(), event.Message));
  w.member("source", "vyr");
  w.member("time", text::FormatRFC3339Nano(event.CreatedAt));
  // The raw type, where the mail shows its translation: a receiver can match on it whatever
  // language the message is in.
  w.member("type", event.Type);
  w.endObject();
  return w.take();
}

errs::Error SendMail(const domain::AlertSettings& settings, const std::string& password, const std::string& subject,
                     const std::string& body) {
  // Line breaks in a header field or an address would let stored text add fields or commands.
  if (HasLineBreak(settings.SMTPFrom) || HasLineBreak(settings.SMTPTo) || HasLineBreak(subject)) return HeaderChars();
  SMTPMessage msg;
  msg.host = settings.SMTPHost;
  msg.port = settings.SMTPPort;
  msg.user = settings.SMTPUser;
  msg.password = password;
  msg.from = settings.SMTPFrom;
  // The envelope gets one address per entry, while the To header below carries the settings text
  // unsplit.
  msg.to = Recipients(settings.SMTPTo);
  // The empty line after Content-Type ends the header. The body may use bare "\n", since SendSMTP
  // turns line ends into CRLF.
  msg.data = "From: " + settings.SMTPFrom + "\r\nTo: " + settings.SMTPTo + "\r\nSubject: " + subject +
             "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
  SMTPOptions options;
  if (const char* ca = std::getenv(drivers::http::kCAFileVariable)) options.caFile = ca;
  return SendSMTP(msg, options);
}

errs::Error SendWebhook(const lifecycle::Context& ctx, const domain::AlertSettings& settings, const std::string& token,
                        const domain::Event& event) {
  drivers::http::HTTPClient client("", "", "", /*tlsVerify=*/true);
  drivers::http::Headers headers;
  // Without a token the request carries no Authorization header at all.
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  auto answer = client.send(ctx, "POST", settings.WebhookURL, "application/json", WebhookBody(settings, event),
                            headers);
  VYR_TRY(answer);
  // Anything from 300 up is a failure, so a 302 that arrives here leaves the event unalerted and
  // it is sent again.
  if (answer->status >= 300) return errs::Newf("webhook: HTTP {}", answer->status);
  return {};
}

// Fills each empty hook, so the other methods call them without a check. settings and events have
// no fallback and are dereferenced as given.
Service::Service(ServiceDeps deps, crypto::Box box) : d_(std::move(deps)), box_(std::move(box)) {
  if (!d_.smtpSender) d_.smtpSender = &SendMail;
  if (!d_.webhookSender) d_.webhookSender = &SendWebhook;
  if (!d_.sleep) d_.sleep = [](const lifecycle::Context& ctx, std::chrono::nanoseconds d) { return ctx.sleepFor(d); };
  if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
  if (!d_.logger) d_.logger = logging::Default();
}

errs::Result<domain::AlertSettings> Service::Settings() { return d_.settings->Fetch(); }

// Lays the input over the stored row and saves it only after every check and seal has succeeded,
// so a refused input changes nothing. An empty secret keeps the stored one, which means a secret
// can't be cleared here. The returned row holds the secrets sealed.
errs::Result<domain::AlertSettings> Service::SaveSettings(const domain::AlertSettings& input,
                                                          std::string_view smtpPassword,
                                                          std::string_view webhookToken) {
  auto fetched = d_.settings->Fetch();
  VYR_TRY(fetched);
  domain::AlertSettings row = std::move(fetched).value();
  // Values are trimmed for the test, so "  " counts as missing. A switched-off channel may be
  // saved half filled in.
  if (input.SMTPEnabled && (text::TrimSpace(input.SMTPHost).empty() || text::TrimSpace(input.SMTPFrom).empty() ||
                            text::TrimSpace(input.SMTPTo).empty())) {
    return i18n::Err("errors.alert.smtp_incomplete");
  }
  if (input.WebhookEnabled && !input.WebhookURL.starts_with("http://") && !input.WebhookURL.starts_with("https://")) {
    return i18n::Err("errors.alert.webhook_scheme");
  }
  // Comes before the trimming, which would silently remove a line break at either end, and applies
  // even when mail is switched off.
  if (HasLineBreak(input.SMTPFrom) || HasLineBreak(input.SMTPTo)) return HeaderChars();
  row.SMTPEnabled = input.SMTPEnabled;
  row.SMTPHost = text::TrimSpace(input.SMTPHost);
  row.SMTPUser = text::TrimSpace(input.SMTPUser);
  row.SMTPFrom = text::TrimSpace(input.SMTPFrom);
  row.SMTPTo = text::TrimSpace(input.SMTPTo);
  // Zero or a negative port means 587.
  row.SMTPPort = input.SMTPPort <= 0 ? 587 : input.SMTPPort;
  row.WebhookEnabled = input.WebhookEnabled;
  row.WebhookURL = text::TrimSpace(input.WebhookURL);
  // An empty language is accepted; LanguageOrDefault settles it when a message is rendered.
  if (!input.Language.empty() && !i18n::Known(input.Language)) {
    return i18n::Err("errors.common.language_unknown", "language", input.Language);
  }
  row.Language = input.Language;
  if (!smtpPassword.empty()) {
    auto sealed = box_.Seal(smtpPassword);
    VYR_TRY(sealed);
    row.SMTPPassword = std::move(sealed).value();
  }
  if (!webhookToken.empty()) {
    auto sealed = box_.Seal(webhookToken);
    VYR_TRY(sealed);
    row.WebhookToken = std::move(sealed).value();
  }
  row.ID = 1;
  VYR_TRY(d_.settings->Save(row));
  return row;
}

// A password that can't be opened is an error of this channel, so in Run the event stays
// unalerted. If none is stored, the sender gets an empty string.
errs::Error Service::mail(const domain::AlertSettings& s, const domain::Event& e) {
  std::string password;
  if (!s.SMTPPassword.empty()) {
    auto opened = box_.Open(s.SMTPPassword);
    VYR_TRY(opened);
    password = std::move(opened).value();
  }
  const Mail m = MailFor(s, e);
  return d_.smtpSender(s, password, m.subject, m.body);
}

errs::Error Service::webhook(const lifecycle::Context& ctx, const domain::AlertSettings& s, const domain::Event& e) {
  std::string token;
  if (!s.WebhookToken.empty()) {
    auto opened = box_.Open(s.WebhookToken);
    VYR_TRY(opened);
    token = std::move(opened).value();
  }
  // The limit is set here and not in SendWebhook, so a replaced sender receives the bounded
  // context too.
  auto bounded = lifecycle::Context::WithTimeout(ctx, std::chrono::seconds(10));
  return d_.webhookSender(bounded, s, token, e);
}

// Run reports nothing back, so a failed pass doesn't stop the loop; it ends when sleep returns
// false.
void Service::Start(const lifecycle::Context& ctx) {
  while (d_.sleep(ctx, d_.interval)) Run(ctx);
}

void Service::Run(const lifecycle::Context& ctx) {
  // Fetched once per pass: all events of a pass see the same settings, and a change takes effect
  // with the next one.
  auto s = d_.settings->Fetch();
  if (!s.ok()) {
    d_.logger->warn("alert settings not readable", {{"error", s.error()}});
    return;
  }
  // With both channels off the events stay unalerted and pile up until one is enabled.
  if (!s->SMTPEnabled && !s->WebhookEnabled) return;
  auto events = d_.events->Unalerted();
  if (!events.ok()) {
    d_.logger->warn("unalerted events not readable", {{"error", events.error()}});
    return;
  }
  for (const auto& e : *events) {
    // Stopping between two events leaves the remaining ones unalerted, so a later pass picks them
    // up.
    if (ctx.done()) return;
    // A failed mail doesn't hold back the webhook. The retry goes through both channels, so the
    // one that worked gets the event again.
    bool delivered = true;
    if (s->SMTPEnabled) {
      if (auto err = mail(*s, e); !err.ok()) {
        delivered = false;
        d_.logger->warn("smtp alert failed", {{"event", static_cast<unsigned long long>(e.ID)}, {"error", err}});
      }
    }
    if (s->WebhookEnabled) {
      if (auto err = webhook(ctx, *s, e); !err.ok()) {
        delivered = false;
        d_.logger->warn("webhook alert failed", {{"event", static_cast<unsigned long long>(e.ID)}, {"error", err}});
      }
    }
    if (!delivered) continue;
    // Marking comes after the delivery: if it fails, the event is sent twice rather than lost.
    if (auto err = d_.events->Alerted(e.ID); !err.ok()) d_.logger->warn("mark event as alerted", {{"error", err}});
  }
}

errs::Error Service::SendTestAlert(const lifecycle::Context& ctx) {
  auto s = d_.settings->Fetch();
  VYR_TRY(s);
  // ID keeps its initial value because the event is never stored; the webhook sender sees it that
  // way.
  domain::Event e;
  e.Type = "test";
  e.Message = i18n::M("events.alert.test").Encode();
  e.CreatedAt = d_.now();
  // The operator pressing "test" learns why it failed: the mail server's reply or the
  // connection error (the senders never put credentials into their texts).
  auto failed = [&](std::string_view channel, std::string_view key, const errs::Error& cause) {
    errs::Error err = errs::Wrap(std::string(channel), cause);
    d_.logger->warn("test alert failed", {{"channel", channel}, {"error", err}});
    // Two layers: the outer message is for the operator and contains the cause, the inner error
    // adds the channel, as in "smtp: smtp down".
    return i18n::Wrap(i18n::M(std::string(key), "detail", i18n::Detail(cause)), err);
  };
  if (s->SMTPEnabled) {
    // A mail failure returns at once, so the webhook goes untested until mail works or is switched
    // off.
    if (auto err = mail(*s, e); !err.ok()) return failed("smtp", "errors.alert.smtp_failed", err);
  }
  if (s->WebhookEnabled) {
    if (auto err = webhook(ctx, *s, e); !err.ok()) return failed("webhook", "errors.alert.webhook_failed", err);
  }
  if (!s->SMTPEnabled && !s->WebhookEnabled) return i18n::Err("errors.alert.no_channel");
  return {};
}

}  // namespace vyr::core::alert
