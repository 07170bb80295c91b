#pragma once
// The alert service: sends every recorded event once through the enabled channels (an SMTP
// mail and a webhook call) in the language of the alert settings. Its loop runs a pass every
// minute; an event counts as alerted only once every enabled channel has taken it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/domain/certificates.hpp"
#include "internal/core/domain/topology.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::core::alert {

// settings, opened password, subject, body.
using MailSender = std::function<errs::Error(const domain::AlertSettings&, const std::string& password,
                                             const std::string& subject, const std::string& body)>;
// context, settings, opened token, event.
using WebhookSender = std::function<errs::Error(const lifecycle::Context&, const domain::AlertSettings&,
                                                const std::string& token, const domain::Event&)>;
using Sleep = std::function<bool(const lifecycle::Context&, std::chrono::nanoseconds d)>;
using Clock = std::function<domain::Time()>;

struct ServiceDeps {
  // Required, both; they must outlive the service.
  storage::repositories::AlertRepository* settings = nullptr;
  storage::repositories::EventRepository* events = nullptr;
  std::shared_ptr<const logging::Logger> logger;
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  MailSender smtpSender;        // empty: SendMail
  WebhookSender webhookSender;  // empty: SendWebhook
  Sleep sleep;                  // empty: the context's own sleep
  Clock now;                    // empty: the system clock
};

// The subject and body of the mail for an event, in the settings' language.
struct Mail {
  std::string subject;
  std::string body;
};
Mail MailFor(const domain::AlertSettings& settings, const domain::Event& event);

// The webhook's JSON body: message, source, time, type.
std::string WebhookBody(const domain::AlertSettings& settings, const domain::Event& event);

// The mail sender: one message to the recipients of the settings (trusting the CAs of
// VYR_CA_FILE besides the system roots).
errs::Error SendMail(const domain::AlertSettings& settings, const std::string& password, const std::string& subject,
                     const std::string& body);
// The webhook sender: POST of WebhookBody with the token as bearer, 10 s at most.
errs::Error SendWebhook(const lifecycle::Context& ctx, const domain::AlertSettings& settings, const std::string& token,
                        const domain::Event& event);

// The recipients text split at ",", each trimmed, empty ones skipped.
std::vector<std::string> Recipients(std::string_view to);

class Service {
 public:
  Service(ServiceDeps deps, crypto::Box box);

  // Row 1, created with its defaults when missing.
  errs::Result<domain::AlertSettings> Settings();
  errs::Result<domain::AlertSettings> SaveSettings(const domain::AlertSettings& input, std::string_view smtpPassword,
                                                   std::string_view webhookToken);
  // The loop: a pass every interval (the first one interval after start) until the context ends.
  void Start(const lifecycle::Context& ctx);
  // One pass over at most 50 unalerted events, oldest first.
  void Run(const lifecycle::Context& ctx);
  errs::Error SendTestAlert(const lifecycle::Context& ctx);

 private:
  errs::Error mail(const domain::AlertSettings& s, const domain::Event& e);
  errs::Error webhook(const lifecycle::Context& ctx, const domain::AlertSettings& s, const domain::Event& e);

  ServiceDeps d_;
  crypto::Box box_;
};

}  // namespace vyr::core::alert
