/*
 * Serves the export download, the alert settings and the test alert by passing each request to the
 * export service or the alert service. Saving binds the body into a request struct, lets the alert
 * service store it and replies with the settings that service returns, in the same form as reading
 * them. The test alert is the one call here that runs under a deadline.
 */
#include "internal/api/controllers/settings_controller.hpp"

#include "internal/api/controllers/binding.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/controllers/request_context.hpp"
#include "internal/api/controllers/route_traits.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/core/domain/json.hpp"

namespace vyr::api::controllers {

namespace {

using core::domain::ToJSON;

// The password and the token stay beside the settings record, not in it, because SaveSettings
// takes them as arguments of their own.
struct alertRequest {
  core::domain::AlertSettings input;
  std::string smtpPassword;
  std::string webhookToken;
};
errs::Error ReadBody(const json::Value& o, alertRequest& r) {
  VYR_TRY(ReadMember(o, "smtp_enabled", r.input.SMTPEnabled));
  VYR_TRY(ReadMember(o, "smtp_host", r.input.SMTPHost));
  VYR_TRY(ReadMember(o, "smtp_port", r.input.SMTPPort));
  VYR_TRY(ReadMember(o, "smtp_user", r.input.SMTPUser));
  VYR_TRY(ReadMember(o, "smtp_password", r.smtpPassword));
  VYR_TRY(ReadMember(o, "smtp_from", r.input.SMTPFrom));
  VYR_TRY(ReadMember(o, "smtp_to", r.input.SMTPTo));
  VYR_TRY(ReadMember(o, "webhook_enabled", r.input.WebhookEnabled));
  VYR_TRY(ReadMember(o, "webhook_url", r.input.WebhookURL));
  VYR_TRY(ReadMember(o, "webhook_token", r.webhookToken));
  return ReadMember(o, "language", r.input.Language);
}

}  // namespace

errs::Error SettingsController::Export(Context& c) {
  auto doc = export_->JSON();
  VYR_TRY(doc);
  VYR_TRY(ReplyJSON(c, 200, std::move(*doc)));
  // Set last, so that a failed export or reply returns above without it and an error is not
  // offered as a file to save.
  c.resp.set("Content-Disposition", "attachment; filename=\"" + std::string(kExportFileName) + "\"");
  return {};
}

errs::Error SettingsController::Alerts(Context& c) {
  auto s = alerts_->Settings();
  VYR_TRY(s);
  return ReplyJSON(c, 200, ToJSON(*s));
}

errs::Error SettingsController::SaveAlerts(Context& c) {
  auto req = BindJSON<alertRequest>(c);
  VYR_TRY(req);
  auto s = alerts_->SaveSettings(req->input, req->smtpPassword, req->webhookToken);
  VYR_TRY(s);
  return ReplyJSON(c, 200, ToJSON(*s));
}

errs::Error SettingsController::SendTestAlert(Context& c) {
  // The deadline counts from the request's arrival: one that waited 5 s for a thread has 15 of the
  // 20 s left for sending.
  VYR_TRY(alerts_->SendTestAlert(RequestContext(c)));
  return ReplyNoContent(c);
}

void SettingsController::Routes(const Group& api, std::shared_ptr<SettingsController> self) {
  using middlewares::RequirePermission;
  api.Get("/settings/alerts", {RequirePermission("settings:read")}, Handle(self, &SettingsController::Alerts));
  api.Put("/settings/alerts", {RequirePermission("settings:write")}, Handle(self, &SettingsController::SaveAlerts));
  api.Post("/settings/alerts/test", {RequirePermission("settings:write")},
           Handle(self, &SettingsController::SendTestAlert), Operation());
  api.Get("/settings/export", {RequirePermission("settings:read")}, Handle(self, &SettingsController::Export));
}

}  // namespace vyr::api::controllers
