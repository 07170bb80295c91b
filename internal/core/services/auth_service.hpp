#pragma once
// Sign-in with user name, password and, for two-factor users, a TOTP or recovery code; the
// signed access tokens that callers then present, and their validation.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/domain/identity.hpp"
#include "internal/core/services/authenticated_users.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/core/services/clock.hpp"
#include "internal/core/services/identity/password_hasher.hpp"
#include "internal/core/services/identity/totp.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"
#include "internal/storage/repositories/identity.hpp"

namespace vyr::core::services {

struct LoginResult {
  std::string Token;
  domain::User User;  // with roles and permissions
};

class AuthService {
 public:
  // `tokenKey` is jwt_secret, used unchanged as the HMAC key; `hasher` must outlive the service.
  // With `authenticated`, the users that tokens name are kept there between requests.
  // `usedSteps` is shared with the account service, so a code used once opens nothing again.
  AuthService(storage::repositories::UserRepository& users,
              storage::repositories::RecoveryCodeRepository& recoveryCodes, storage::Database db, crypto::Box box,
              std::string tokenKey, std::chrono::seconds tokenLifetime, identity::PasswordHasher& hasher,
              Clock clock = nullptr, std::shared_ptr<AuthenticatedUsers> authenticated = nullptr,
              std::shared_ptr<identity::UsedTOTPSteps> usedSteps = nullptr);

  // `audit`'s entry is written with the stored sign-in time, in its transaction.
  errs::Result<LoginResult> Login(std::string_view username, std::string_view password, std::string_view code,
                                  const ChangeAudit<domain::User>& audit = {});

  // The active user the token names.
  errs::Result<domain::User> ValidateToken(std::string_view token);

  // A proof that this browser signed in as `user` before, kept by it as a cookie: sign-ins
  // that bring it back keep places that guesses from ever-new addresses cannot take. It
  // opens nothing by itself.
  std::string IssueBrowserProof(const domain::User& user);
  // The name of the user `proof` was issued for, when it is one of ours and has not expired.
  std::optional<std::string> BrowserProofOwner(std::string_view proof);
  // The name of a user's proof cookie holds the user's id, so one browser keeps one per user.
  static constexpr std::string_view kBrowserProofCookie = "vyr_known_";
  static constexpr std::chrono::seconds kBrowserProofLifetime{180 * 24 * 3600};

 private:
  errs::Error checkSecondFactor(const domain::User& user, std::string_view code);
  errs::Result<std::string> issueToken(const domain::User& user);
  std::string browserProofMac(std::string_view username, std::string_view expires) const;

  storage::repositories::UserRepository& users_;
  storage::repositories::RecoveryCodeRepository& recoveryCodes_;
  storage::Database db_;
  crypto::Box box_;
  std::string tokenKey_;
  std::string proofKey_;  // from the token key, so that neither signature stands for the other
  std::chrono::seconds tokenLifetime_;
  identity::PasswordHasher& hasher_;
  Clock now_;
  std::shared_ptr<AuthenticatedUsers> authenticated_;
  std::shared_ptr<identity::UsedTOTPSteps> usedSteps_;
};

// A hash of a random value drawn once, checked for user names that match no user so that
// their answer takes as long as a wrong password. A failure to make it stops the process.
const std::string& TimingDummyHash();

}  // namespace vyr::core::services
