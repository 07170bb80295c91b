/*
 * Makes the refusals that services answer with, turns other failures into refusals, and defines
 * the shared sentinel errors. Refusals are built in the single-argument Invalid, which UserError
 * and the header's templates call. A sentinel lives in one static object per accessor, so
 * comparing identity works however often the accessor is called.
 */
#include "internal/core/services/service_errors.hpp"

#include <memory>

namespace vyr::core::services {

errs::Error Invalid(i18n::Message message) {
  return errs::Error(std::make_shared<const i18n::Error>(i18n::Error::Refusal(std::move(message))));
}

errs::Error TakenOnClash(const errs::Error& err, std::string_view column, const errs::Error& taken) {
  return storage::IsUniqueClash(err, column) ? taken : err;
}

const ValidationError* AsValidationError(const errs::Error& err) { return i18n::Find(err, i18n::ErrorKind::kRefusal); }

errs::Error UserError(const errs::Error& err) {
  // Walks from the outermost error to its cause, so the first usable catalogue message wins and
  // plain wrapping text is dropped: "check" around errors.common.name_length yields just
  // name_length.
  for (errs::Error e = err; !e.ok(); e = e.unwrap()) {
    const auto* m = dynamic_cast<const i18n::Error*>(e.value());
    // An error of kind kAnswer is passed over and the search goes on in its cause.
    if (m && m->kind() != i18n::ErrorKind::kAnswer) return Invalid(m->message());
  }
  // An ok error skips the loop and still comes back as a refusal, so call this only with a
  // failure.
  return Invalid("errors.common.failed", "detail", err.text());
}

// The function-local static is made at the first call, so a sentinel does not depend on the
// initialisation order of other statics.
#define VYR_SENTINEL_OF(name, code, key)                               \
  const errs::Error& name() {                                          \
    static const errs::Error sentinel = i18n::Err(code, i18n::M(key)); \
    return sentinel;                                                   \
  }
#define VYR_SENTINEL(name, key) VYR_SENTINEL_OF(name, errs::Code::kUnknown, key)

VYR_SENTINEL(ErrWrongPassword, "errors.account.wrong_password")
VYR_SENTINEL_OF(ErrTOTPActive, errs::Code::kConflict, "errors.account.totp_active")
VYR_SENTINEL_OF(ErrTOTPNotActive, errs::Code::kConflict, "errors.account.totp_not_active")
VYR_SENTINEL(ErrWrongCode, "errors.account.wrong_code")
VYR_SENTINEL(ErrAPIKeyInvalid, "errors.apikey.invalid")
VYR_SENTINEL(ErrScopeInvalid, "errors.apikey.scope_invalid")
VYR_SENTINEL(ErrInvalidCredentials, "errors.auth.invalid_credentials")
VYR_SENTINEL(ErrUserInactive, "errors.auth.user_inactive")
VYR_SENTINEL(ErrInvalidToken, "errors.auth.invalid_token")
VYR_SENTINEL(ErrTOTPRequired, "errors.auth.totp_required")
VYR_SENTINEL(ErrUsernameTaken, "errors.user.username_taken")
VYR_SENTINEL(ErrPasswordWeak, "errors.user.password_weak")
VYR_SENTINEL_OF(ErrProtected, errs::Code::kForbidden, "errors.user.protected")
VYR_SENTINEL(ErrRoleUnknown, "errors.user.role_unknown")
VYR_SENTINEL(ErrUsernameInvalid, "errors.user.username_invalid")

#undef VYR_SENTINEL
#undef VYR_SENTINEL_OF

}  // namespace vyr::core::services
