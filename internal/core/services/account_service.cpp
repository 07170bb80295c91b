/*
 * Carries out the changes that users make to their own account: it loads the row by id, refuses
 * what breaks a rule, and stores only what passed. Two-factor sign-in takes two calls: StartTOTP
 * stores a sealed secret that is still switched off, and ConfirmTOTP switches it on once a code
 * proves that the user's app holds the secret. Both ConfirmTOTP and RenewRecoveryCodes end in
 * makeRecoveryCodes. Plain secrets and codes leave only as return values, while the database gets
 * the sealed secret and the code hashes.
 */
#include "internal/core/services/account_service.hpp"

#include "internal/core/services/identity/qr_png.hpp"
#include "internal/core/services/identity/recovery_code.hpp"
#include "internal/core/services/identity/totp.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/core/services/user_rows.hpp"
#include "internal/i18n/message.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {
namespace {

// Counted in characters after trimming, not bytes: 64 umlauts fit although they take 128 bytes in
// UTF-8.
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMinPasswordLength = 10;

}  // namespace

// Pass the sign-in service's `usedSteps` here, so that a code spent on set-up cannot also open a
// sign-in. Without one the service keeps a set of its own, which no other service sees.
AccountService::AccountService(storage::repositories::UserRepository& users,
                               storage::repositories::RecoveryCodeRepository& recoveryCodes, storage::Database db,
                               crypto::Box box, identity::PasswordHasher& hasher, const crypto::RandomSource& random,
                               Clock clock, std::shared_ptr<identity::UsedTOTPSteps> usedSteps)
    : users_(users),
      recoveryCodes_(recoveryCodes),
      db_(std::move(db)),
      box_(std::move(box)),
      hasher_(hasher),
      random_(random),
      now_(OrSystemClock(std::move(clock))),
      usedSteps_(usedSteps ? std::move(usedSteps) : std::make_shared<identity::UsedTOTPSteps>()) {}

errs::Result<domain::User> AccountService::UpdateProfile(std::uint64_t userID, std::string_view firstName,
                                                         std::string_view lastName, std::string_view email) {
  auto user = users_.FindByID(userID);
  VYR_TRY(user);
  std::string first = text::TrimSpace(firstName);
  std::string last = text::TrimSpace(lastName);
  // One of the two names is enough; text of blanks alone counts as empty because the trim comes
  // first.
  if (first.empty() && last.empty()) return Invalid("errors.account.name_required");
  if (text::RuneCount(first) > kMaxNameLength || text::RuneCount(last) > kMaxNameLength) {
    return Invalid("errors.account.name_too_long");
  }
  user->FirstName = std::move(first);
  user->LastName = std::move(last);
  user->Email = text::TrimSpace(email);
  VYR_TRY(SaveUserRow(users_, *user));
  return std::move(*user);
}

errs::Result<domain::User> AccountService::SetLanguage(std::uint64_t userID, std::string_view language) {
  // The language is checked before the row is read, so an unknown one is refused even for an id
  // that does not exist.
  if (!i18n::Known(language)) return Invalid("errors.common.language_unknown", "language", language);
  auto user = users_.FindByID(userID);
  VYR_TRY(user);
  user->Language = std::string(language);
  VYR_TRY(SaveUserRow(users_, *user));
  return std::move(*user);
}

errs::Error AccountService::ChangePassword(std::uint64_t userID, std::string_view currentPassword,
                                           std::string_view newPassword) {
  auto user = users_.FindByID(userID);
  VYR_TRY(user);
  // The current password comes first: without it the caller learns nothing about the rules for the
  // new one.
  if (!hasher_.Verify(user->PasswordHash, currentPassword)) return ErrWrongPassword();
  if (text::RuneCount(newPassword) < kMinPasswordLength) return ErrPasswordWeak();
  if (newPassword == currentPassword) return Invalid("errors.account.password_unchanged");
  auto hash = hasher_.Hash(newPassword);
  VYR_TRY(hash);
  user->PasswordHash = std::move(*hash);
  // Verifying and hashing take time, and the row may have been edited since it was read.
  // SavePassword therefore stands here instead of SaveUserRow, and such an edit stays.
  return users_.SavePassword(*user);
}

// May be called again before the confirmation: the new secret replaces the earlier one, whose QR
// image then no longer confirms. Once two-factor sign-in is on, it must be switched off first.
errs::Result<TOTPSetup> AccountService::StartTOTP(std::uint64_t userID, std::string_view password) {
  auto user = users_.FindByID(userID);
  VYR_TRY(user);
  if (!hasher_.Verify(user->PasswordHash, password)) return ErrWrongPassword();
  if (user->TOTPEnabled) return ErrTOTPActive();
  auto key = identity::GenerateTOTPKey(kTOTPIssuer, user->Username, random_);
  VYR_TRY(key);
  const std::string url = key->URL();
  // The image is made before anything is stored, so a failure leaves the account as it was.
  auto png = identity::QRCodePNG(url, kTOTPImageSize);
  VYR_TRY(png);
  auto sealed = box_.Seal(key->Secret);
  VYR_TRY(sealed);
  user->TOTPSecret = std::move(*sealed);
  // The secret stays without effect on sign-in until ConfirmTOTP sets the flag.
  user->TOTPEnabled = false;
  VYR_TRY(users_.SaveTOTP(*user));
  return TOTPSetup{key->Secret, url, identity::PNGDataURL(*png)};
}

errs::Result<std::vector<std::string>> AccountService::ConfirmTOTP(std::uint64_t userID, std::string_view code) {
  auto user = users_.FindByID(userID);
  VYR_TRY(user);
  if (user->TOTPEnabled) return ErrTOTPActive();
  // The flag off together with a secret present means that a set-up was started; no secret means
  // there is nothing to confirm.
  if (user->TOTPSecret.empty()) return Invalid("errors.account.totp_not_started");
  auto secret = box_.Open(user->TOTPSecret);
  VYR_TRY(secret);
  auto step = identity::MatchTOTPStep(identity::CleanCode(code), *secret, now_());
  // The claim is tried only for a code that matched, so a wrong code uses up no time step. A step
  // claimed before is answered like a wrong code.
  if (!step || !usedSteps_->Claim(user->ID, *step)) return ErrWrongCode();
  user->TOTPEnabled = true;
  VYR_TRY(users_.SaveTOTP(*user));
  return makeRecoveryCodes(user->ID);
}

errs::Error AccountService::DisableTOTP(std::uint64_t userID, std::string_view password) {
  auto user = users_.FindByID(userID);
  VYR_TRY(user);
  if (!hasher_.Verify(user->PasswordHash, password)) return ErrWrongPassword();
  // A started but unconfirmed set-up can be dropped here too, so this refuses only when the flag
  // is off and no secret is stored.
  if (!user->TOTPEnabled && user->TOTPSecret.empty()) return ErrTOTPNotActive();
  user->TOTPSecret.clear();
  user->TOTPEnabled = false;
  // Switching off and removing the codes is one change: no codes outlive the second factor.
  return db_.Transaction([&]() -> errs::Error {
    VYR_TRY(users_.SaveTOTP(*user));
    return recoveryCodes_.DeleteForUser(user->ID);
  });
}

errs::Result<std::vector<std::string>> AccountService::RenewRecoveryCodes(std::uint64_t userID,
                                                                          std::string_view password) {
  auto user = users_.FindByID(userID);
  VYR_TRY(user);
  if (!hasher_.Verify(user->PasswordHash, password)) return ErrWrongPassword();
  if (!user->TOTPEnabled) return ErrTOTPNotActive();
  return makeRecoveryCodes(user->ID);
}

errs::Result<std::int64_t> AccountService::RecoveryCodesRemaining(std::uint64_t userID) {
  return recoveryCodes_.CountPending(userID);
}

// All codes are drawn and hashed before the database is touched, so a failing random source leaves
// the old set in force. The plain codes exist only in the returned list and cannot be read back
// later.
errs::Result<std::vector<std::string>> AccountService::makeRecoveryCodes(std::uint64_t userID) {
  std::vector<std::string> codes;
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < identity::kRecoveryCodeCount; ++i) {
    auto code = identity::NewRecoveryCode(random_);
    VYR_TRY(code);
    hashes.push_back(identity::HashRecoveryCode(*code));
    codes.push_back(std::move(*code));
  }
  // The old set goes only together with the arrival of the new one.
  VYR_TRY(db_.Transaction([&]() -> errs::Error {
    VYR_TRY(recoveryCodes_.DeleteForUser(userID));
    return recoveryCodes_.Create(userID, hashes);
  }));
  return codes;
}

}  // namespace vyr::core::services
