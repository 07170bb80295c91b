/*
 * Turns requests about the caller's own account into calls on AccountService and the results into
 * JSON replies. A handler that takes input binds the body to a small request struct, then passes
 * its fields on with the caller's ID. The first error ends the handler before a success reply is
 * built. The ID comes from the signed-in user in the request context, not from the path or body,
 * so a request can't name another account.
 */
#include "internal/api/controllers/account_controller.hpp"

#include "internal/api/controllers/binding.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/controllers/profile.hpp"
#include "internal/api/controllers/route_traits.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/json/writer.hpp"

namespace vyr::api::controllers {

namespace {

struct profileRequest {
  std::string first_name, last_name, email;
};
// Members are read in order and the first failure is returned, so a body with several bad members
// reports only one.
errs::Error ReadBody(const json::Value& o, profileRequest& r) {
  VYR_TRY(ReadMember(o, "first_name", r.first_name));
  VYR_TRY(ReadMember(o, "last_name", r.last_name));
  return ReadMember(o, "email", r.email);
}

struct passwordRequest {
  std::string current_password, new_password;
};
errs::Error ReadBody(const json::Value& o, passwordRequest& r) {
  VYR_TRY(ReadMember(o, "current_password", r.current_password));
  return ReadMember(o, "new_password", r.new_password);
}

struct languageRequest {
  std::string language;
};
errs::Error ReadBody(const json::Value& o, languageRequest& r) { return ReadMember(o, "language", r.language); }

// Shared by the three two-factor actions that ask for the password again: start, disable and
// renewing the recovery codes.
struct passwordConfirmation {
  std::string password;
};
errs::Error ReadBody(const json::Value& o, passwordConfirmation& r) { return ReadMember(o, "password", r.password); }

struct codeRequest {
  std::string code;
};
errs::Error ReadBody(const json::Value& o, codeRequest& r) { return ReadMember(o, "code", r.code); }

// Dereferences the current user without a check, so it may only be called behind RequireAuth,
// which Routes puts on the whole group.
std::uint64_t callerID(const Context& c) { return middlewares::CurrentUser(c)->ID; }

// Takes the whole Result so that callers can pass a service call straight in. A failed call
// returns its error here and the user is never dereferenced.
errs::Error replyProfile(Context& c, const errs::Result<core::domain::User>& user) {
  VYR_TRY(user);
  return ReplyJSON(c, 200, ProfileJSON(*user));
}

// Confirming two-factor and renewing the codes answer in the same shape, an object with the list
// under recovery_codes.
errs::Error replyCodes(Context& c, const errs::Result<std::vector<std::string>>& codes) {
  VYR_TRY(codes);
  json::Writer w;
  w.beginObject().member("recovery_codes", *codes).endObject();
  return ReplyJSON(c, 200, w.take());
}

}  // namespace

errs::Error AccountController::Get(Context& c) {
  const auto& user = *middlewares::CurrentUser(c);
  // The count is the only part fetched from the service, as the profile comes from the user
  // already in the context. It is read before writing starts, so a failure leaves no half-built
  // document.
  auto remaining = account_->RecoveryCodesRemaining(user.ID);
  VYR_TRY(remaining);
  json::Writer w;
  w.beginObject();
  w.key("user");
  WriteProfile(w, user);
  w.member("recovery_codes_remaining", *remaining);
  w.endObject();
  return ReplyJSON(c, 200, w.take());
}

errs::Error AccountController::UpdateProfile(Context& c) {
  auto req = BindJSON<profileRequest>(c);
  VYR_TRY(req);
  return replyProfile(c, account_->UpdateProfile(callerID(c), req->first_name, req->last_name, req->email));
}

errs::Error AccountController::ChangePassword(Context& c) {
  auto req = BindJSON<passwordRequest>(c);
  VYR_TRY(req);
  // The service gets both passwords and decides whether the change is allowed. Success has no
  // body, so neither password is echoed.
  VYR_TRY(account_->ChangePassword(callerID(c), req->current_password, req->new_password));
  return ReplyNoContent(c);
}

errs::Error AccountController::SetLanguage(Context& c) {
  auto req = BindJSON<languageRequest>(c);
  VYR_TRY(req);
  return replyProfile(c, account_->SetLanguage(callerID(c), req->language));
}

errs::Error AccountController::StartTOTP(Context& c) {
  auto req = BindJSON<passwordConfirmation>(c);
  VYR_TRY(req);
  // The setup reply carries the secret in three forms. Setup is completed by a separate call to
  // ConfirmTOTP with a code.
  auto setup = account_->StartTOTP(callerID(c), req->password);
  VYR_TRY(setup);
  json::Writer w;
  w.beginObject()
      .member("secret", setup->Secret)
      .member("otpauth_url", setup->OTPAuthURL)
      .member("qr_code", setup->QRCode)
      .endObject();
  return ReplyJSON(c, 200, w.take());
}

errs::Error AccountController::ConfirmTOTP(Context& c) {
  auto req = BindJSON<codeRequest>(c);
  VYR_TRY(req);
  // This step takes a code instead of the password, and its reply hands over the recovery codes.
  return replyCodes(c, account_->ConfirmTOTP(callerID(c), req->code));
}

errs::Error AccountController::DisableTOTP(Context& c) {
  auto req = BindJSON<passwordConfirmation>(c);
  VYR_TRY(req);
  VYR_TRY(account_->DisableTOTP(callerID(c), req->password));
  return ReplyNoContent(c);
}

errs::Error AccountController::RenewRecoveryCodes(Context& c) {
  auto req = BindJSON<passwordConfirmation>(c);
  VYR_TRY(req);
  return replyCodes(c, account_->RenewRecoveryCodes(callerID(c), req->password));
}

void AccountController::Routes(const Group& api, std::shared_ptr<AccountController> self) {
  Group account = api.group("/account");
  // Set on the group rather than on single routes, so a route added here is covered too. callerID
  // and Get rely on it.
  account.Use(middlewares::RequireAuth());
  account.Get("", {}, Handle(self, &AccountController::Get));
  account.Put("", {}, Handle(self, &AccountController::UpdateProfile));
  // HashesPasswords marks the four routes whose body carries a password. A new route that takes
  // one belongs with them.
  account.Put("/password", {}, Handle(self, &AccountController::ChangePassword), HashesPasswords());
  account.Put("/language", {}, Handle(self, &AccountController::SetLanguage));
  account.Post("/2fa/start", {}, Handle(self, &AccountController::StartTOTP), HashesPasswords());
  account.Post("/2fa/confirm", {}, Handle(self, &AccountController::ConfirmTOTP));
  account.Post("/2fa/disable", {}, Handle(self, &AccountController::DisableTOTP), HashesPasswords());
  account.Post("/2fa/recovery-codes", {}, Handle(self, &AccountController::RenewRecoveryCodes), HashesPasswords());
}

}  // namespace vyr::api::controllers
