#pragma once
// The two forms in which the management services refuse input: ValidationError (a catalogue
// refusal: a message, no cause) and the package-wide sentinel errors (catalogue failures),
// which callers recognise by identity (errs::Is), also through wrapping.

#include <string>
#include <string_view>
#include <utility>

#include "internal/errs/error.hpp"
#include "internal/i18n/error.hpp"
#include "internal/i18n/message.hpp"
#include "internal/storage/database.hpp"

namespace vyr::core::services {

// Refused input: the catalogue error of kind kRefusal, a message and no cause.
using ValidationError = i18n::Error;

errs::Error Invalid(i18n::Message message);
// Invalid("errors.common.language_unknown", "language", code)
template <typename... Args>
errs::Error Invalid(std::string key, Args&&... pairs) {
  return Invalid(i18n::M(std::move(key), std::forward<Args>(pairs)...));
}

// `taken` when `err` is the unique index on `column` ("sites.name") refusing a write, else
// `err`: the loser of two requests that both passed the uniqueness check gets the same
// refusal as a request that failed it, not an internal error.
errs::Error TakenOnClash(const errs::Error& err, std::string_view column, const errs::Error& taken);
// The same with the refusal Invalid(takenKey, pairs...), made only when it is needed.
template <typename... Args>
errs::Error TakenOnClash(const errs::Error& err, std::string_view column, std::string takenKey, Args&&... pairs) {
  if (!storage::IsUniqueClash(err, column)) return err;
  return Invalid(std::move(takenKey), std::forward<Args>(pairs)...);
}

// The first ValidationError in the chain of `err`, or nullptr.
const ValidationError* AsValidationError(const errs::Error& err);

// A ValidationError for any failure: the message of a catalogue or validation error in the
// chain, else errors.common.failed with the text as detail.
errs::Error UserError(const errs::Error& err);

// The sentinels, each made once; a kind is named where the API answers it apart.
const errs::Error& ErrWrongPassword();       // errors.account.wrong_password
const errs::Error& ErrTOTPActive();          // errors.account.totp_active, kConflict
const errs::Error& ErrTOTPNotActive();       // errors.account.totp_not_active, kConflict
const errs::Error& ErrWrongCode();           // errors.account.wrong_code
const errs::Error& ErrAPIKeyInvalid();       // errors.apikey.invalid
const errs::Error& ErrScopeInvalid();        // errors.apikey.scope_invalid
const errs::Error& ErrInvalidCredentials();  // errors.auth.invalid_credentials
const errs::Error& ErrUserInactive();        // errors.auth.user_inactive
const errs::Error& ErrInvalidToken();        // errors.auth.invalid_token
const errs::Error& ErrTOTPRequired();        // errors.auth.totp_required
const errs::Error& ErrUsernameTaken();       // errors.user.username_taken
const errs::Error& ErrPasswordWeak();        // errors.user.password_weak
const errs::Error& ErrProtected();           // errors.user.protected, kForbidden
const errs::Error& ErrRoleUnknown();         // errors.user.role_unknown
const errs::Error& ErrUsernameInvalid();     // errors.user.username_invalid

}  // namespace vyr::core::services
