/*
 * Pins down what callers may rely on in service errors: sentinels are separate objects with fixed
 * keys and texts, and both sentinels and refusals can still be found under wrapping. The tests
 * build errors directly, wrap them with the errs helpers and compare keys, rendered texts and
 * encoded messages. UserError is checked against a plain failure, a catalogue failure and an
 * existing refusal.
 */
#include "internal/core/services/service_errors.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vyr::core::services {
namespace {

TEST(Sentinels, CarryTheirKeyAndEnglishTextAndAreDistinct) {
  // The rows hold references, which stay valid because each accessor returns a static object.
  struct Case {
    const errs::Error& err;
    const char* key;
    const char* english;
  } cases[] = {
      {ErrWrongPassword(), "errors.account.wrong_password", "The current password is wrong"},
      {ErrTOTPActive(), "errors.account.totp_active", "Two-factor authentication is already set up"},
      {ErrTOTPNotActive(), "errors.account.totp_not_active", "Two-factor authentication is not set up"},
      {ErrWrongCode(), "errors.account.wrong_code", "The code is wrong"},
      {ErrAPIKeyInvalid(), "errors.apikey.invalid", "Invalid API key"},
      {ErrScopeInvalid(), "errors.apikey.scope_invalid", "Invalid scope (allowed: read, readwrite)"},
      {ErrInvalidCredentials(), "errors.auth.invalid_credentials", "Wrong username or password"},
      {ErrUserInactive(), "errors.auth.user_inactive", "The user is disabled"},
      {ErrInvalidToken(), "errors.auth.invalid_token", "Invalid or expired token"},
      {ErrTOTPRequired(), "errors.auth.totp_required", "The code from the authenticator app is missing"},
      {ErrUsernameTaken(), "errors.user.username_taken", "The username is already taken"},
      {ErrPasswordWeak(), "errors.user.password_weak", "The password must be at least 10 characters long"},
      {ErrProtected(), "errors.user.protected", "System users cannot be changed or deleted"},
      {ErrRoleUnknown(), "errors.user.role_unknown", "Unknown role"},
      {ErrUsernameInvalid(), "errors.user.username_invalid",
       "The username must be 3–32 characters long (a–z, 0–9, _, -)"},
  };
  // Collects the address behind each sentinel; two accessors sharing one object would leave the
  // set smaller than the table.
  std::set<const errs::ErrorValue*> values;
  for (const auto& c : cases) {
    const auto* m = i18n::AsMessageError(c.err);
    ASSERT_NE(m, nullptr) << c.key;
    EXPECT_EQ(m->message(), i18n::M(c.key)) << c.key;
    EXPECT_EQ(c.err.text(), c.english) << c.key;
    EXPECT_EQ(c.err.unwrap().value(), nullptr) << c.key;
    values.insert(c.err.value());
  }
  // A new sentinel needs a row above and a higher number here.
  EXPECT_EQ(values.size(), 15u);
  EXPECT_TRUE(ErrProtected().same(ErrProtected()));
  EXPECT_FALSE(errs::Is(i18n::Err("errors.user.protected"), ErrProtected()));  // identity, not equal text
}

TEST(Sentinels, StayRecognisableWhenWrapped) {
  // The sentinel is passed first as the cause and again as text for the format, so the result
  // reads "Unknown role: auditor" while its chain still leads to the sentinel.
  const errs::Error wrapped = errs::Errorf(ErrRoleUnknown(), "{}: {}", ErrRoleUnknown().text(), "auditor");
  EXPECT_TRUE(errs::Is(wrapped, ErrRoleUnknown()));
  EXPECT_EQ(wrapped.text(), "Unknown role: auditor");
  EXPECT_EQ(i18n::AsMessageError(wrapped)->message().Key, "errors.user.role_unknown");
  EXPECT_TRUE(errs::Is(errs::Wrap("outer", wrapped), ErrRoleUnknown()));
}

TEST(ValidationError, SpeaksItsMessageAndIsFoundThroughWrapping) {
  const errs::Error err = Invalid("errors.common.language_unknown", "language", "fr");
  // The wrapper is a temporary, but err keeps the refusal itself alive, so v can be used in the
  // lines below.
  const auto* v = AsValidationError(errs::Wrap("context", err));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(err.text(), "Unknown language “fr”");
  EXPECT_EQ(v->String(), "Unknown language “fr”");
  EXPECT_EQ(v->In("de"), "Unbekannte Sprache „fr“");
  EXPECT_EQ(v->Encode(), R"({"key":"errors.common.language_unknown","params":{"language":"fr"}})");
  EXPECT_EQ(err.unwrap().value(), nullptr);
  EXPECT_EQ(AsValidationError(errs::New("plain")), nullptr);
}

// The second row shows a catalogue failure becoming a refusal with the same message. The third
// shows that a refusal already carrying errors.common.failed is not nested again: its detail stays
// "inner", without the "x" around it.
TEST(UserError, KeepsCatalogueMessagesAndWrapsOtherText) {
  struct Case {
    errs::Error given;
    i18n::Message want;
  } cases[] = {
      {errs::New("boom"), i18n::M("errors.common.failed", "detail", "boom")},
      {errs::Wrap("check", i18n::Err("errors.common.name_length")), i18n::M("errors.common.name_length")},
      {errs::Wrap("x", Invalid("errors.common.failed", "detail", "inner")),
       i18n::M("errors.common.failed", "detail", "inner")},
  };
  for (const auto& c : cases) {
    const errs::Error got = UserError(c.given);
    const auto* v = AsValidationError(got);
    ASSERT_NE(v, nullptr) << c.given.text();
    // The encoded form holds key and parameters, so one comparison covers both.
    EXPECT_EQ(v->Encode(), c.want.Encode());
  }
}

}  // namespace
}  // namespace vyr::core::services
