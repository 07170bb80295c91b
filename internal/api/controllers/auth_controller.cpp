/*
 * Signs users in and returns the caller's own profile. Login binds the body, passes the
 * credentials and an audit entry maker to the auth service, then either maps the service's error
 * to a reply or sets the browser-proof cookie and returns token and user. Nothing is kept here
 * between a password and its second factor: the client posts username, password and code together
 * again. Me depends on the RequireAuth middleware set in Routes.
 */
#include "internal/api/controllers/auth_controller.hpp"

#include "internal/api/apierr/apierr.hpp"
#include "internal/api/controllers/binding.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/controllers/profile.hpp"
#include "internal/api/controllers/route_traits.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/json/writer.hpp"

namespace vyr::api::controllers {

namespace services = core::services;

namespace {

struct loginRequest {
  std::string username, password, code;
};
// A missing code stays empty and is passed on as such; Login itself insists only on username and
// password.
errs::Error ReadBody(const json::Value& o, loginRequest& r) {
  VYR_TRY(ReadMember(o, "username", r.username));
  VYR_TRY(ReadMember(o, "password", r.password));
  return ReadMember(o, "code", r.code);
}

// Written by hand instead of returned as an apierr error because the body needs the extra
// totp_required member beside the usual error members.
errs::Error secondFactorReply(Context& c, const i18n::Message& message) {
  json::Writer w;
  w.beginObject();
  apierr::WriteBodyMembers(w, message);
  w.member("totp_required", true);
  w.endObject();
  return ReplyJSON(c, 401, w.take());
}

}  // namespace

errs::Error AuthController::Login(Context& c) {
  auto req = BindJSON<loginRequest>(c);
  VYR_TRY(req);
  // Refused before the service is called, so a blank field costs no password check.
  if (req->username.empty() || req->password.empty()) return apierr::New(400, "errors.auth.credentials_required");
  auto result = auth_->Login(req->username, req->password, req->code,
                             EntryFor<core::domain::User>(c, audit_.get(), "login", "auth", {},
                                                          [](const core::domain::User& u) {
                                                            return EntryState{u.ID, {}};
                                                          }));
  if (!result) {
    const errs::Error& err = result.error();
    if (errs::Is(err, services::ErrTOTPRequired())) return secondFactorReply(c, i18n::M("errors.auth.totp_required"));
    if (errs::Is(err, services::ErrWrongCode())) return secondFactorReply(c, i18n::M("errors.account.wrong_code"));
    // An inactive user gets the same answer as a wrong password, so the reply does not tell that
    // the account exists.
    if (errs::Is(err, services::ErrInvalidCredentials()) || errs::Is(err, services::ErrUserInactive())) {
      return apierr::New(401, "errors.auth.invalid_credentials");
    }
    // Whatever else fails (an unreadable two-factor secret included) is not the caller's to mend.
    return apierr::Internal(err);
  }
  // The browser keeps the proof and brings it to its next sign-in as this user, which then
  // keeps its place in the password line however many new addresses guess meanwhile.
  c.resp.headers.emplace("Set-Cookie", std::string(services::AuthService::kBrowserProofCookie) +
                                           std::to_string(result->User.ID) + "=" +
                                           auth_->IssueBrowserProof(result->User) + "; Path=/api/v1/auth; Max-Age=" +
                                           std::to_string(services::AuthService::kBrowserProofLifetime.count()) +
                                           "; HttpOnly; SameSite=Strict");
  json::Writer w;
  w.beginObject();
  w.member("token", result->Token);
  w.key("user");
  WriteProfile(w, result->User);
  w.endObject();
  return ReplyJSON(c, 200, w.take());
}

// The user pointer is dereferenced unchecked, so this handler must stay behind RequireAuth.
errs::Error AuthController::Me(Context& c) { return ReplyJSON(c, 200, ProfileJSON(*middlewares::CurrentUser(c))); }

void AuthController::Routes(const Group& api, std::shared_ptr<AuthController> self) {
  // No auth middleware here: the caller has no token until this route hands one out.
  api.Post("/auth/login", {}, Handle(self, &AuthController::Login), HashesPasswords());
  api.Get("/auth/me", {middlewares::RequireAuth()}, Handle(self, &AuthController::Me));
}

}  // namespace vyr::api::controllers
