#pragma once
// What a signed-in user does to their own account: names and e-mail, interface language,
// password, and two-factor sign-in with TOTP and one-time recovery codes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/identity.hpp"
#include "internal/core/services/clock.hpp"
#include "internal/core/services/identity/password_hasher.hpp"
#include "internal/core/services/identity/totp.hpp"
#include "internal/crypto/box.hpp"
#include "internal/crypto/random.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"
#include "internal/storage/repositories/identity.hpp"

namespace vyr::core::services {

// The answer of starting two-factor set-up.
struct TOTPSetup {
  std::string Secret;      // secret: base32, for manual entry
  std::string OTPAuthURL;  // otpauth_url
  std::string QRCode;      // qr_code: data URL of a 220x220 PNG of the key URI
};

inline constexpr std::string_view kTOTPIssuer = "VYR";
inline constexpr unsigned kTOTPImageSize = 220;

class AccountService {
 public:
  // `hasher` and `random` must outlive the service.
  AccountService(storage::repositories::UserRepository& users,
                 storage::repositories::RecoveryCodeRepository& recoveryCodes, storage::Database db, crypto::Box box,
                 identity::PasswordHasher& hasher, const crypto::RandomSource& random = crypto::SecureRandom(),
                 Clock clock = nullptr, std::shared_ptr<identity::UsedTOTPSteps> usedSteps = nullptr);

  errs::Result<domain::User> UpdateProfile(std::uint64_t userID, std::string_view firstName, std::string_view lastName,
                                           std::string_view email);
  errs::Result<domain::User> SetLanguage(std::uint64_t userID, std::string_view language);
  errs::Error ChangePassword(std::uint64_t userID, std::string_view currentPassword, std::string_view newPassword);
  errs::Result<TOTPSetup> StartTOTP(std::uint64_t userID, std::string_view password);
  // The 10 new recovery codes in plain text.
  errs::Result<std::vector<std::string>> ConfirmTOTP(std::uint64_t userID, std::string_view code);
  errs::Error DisableTOTP(std::uint64_t userID, std::string_view password);
  errs::Result<std::vector<std::string>> RenewRecoveryCodes(std::uint64_t userID, std::string_view password);
  // The number of the user's recovery codes not used yet.
  errs::Result<std::int64_t> RecoveryCodesRemaining(std::uint64_t userID);

 private:
  errs::Result<std::vector<std::string>> makeRecoveryCodes(std::uint64_t userID);

  storage::repositories::UserRepository& users_;
  storage::repositories::RecoveryCodeRepository& recoveryCodes_;
  storage::Database db_;
  crypto::Box box_;
  identity::PasswordHasher& hasher_;
  const crypto::RandomSource& random_;
  Clock now_;
  std::shared_ptr<identity::UsedTOTPSteps> usedSteps_;
};

}  // namespace vyr::core::services
