#pragma once
// Sign-in with user name, password and, for two-factor users, a TOTP or recovery code; the
// signed access tokens that callers then present, and their validation.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/domain/identity.hpp"
#include "internal/core/services/authenticated_users.hpp"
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
  AuthService(std::shared_ptr<storage::repositories::UserRepository> users,
              std::shared_ptr<storage::repositories::RecoveryCodeRepository> recoveryCodes, storage::Database db,
              crypto::Box box, std::string tokenKey, std::chrono::seconds tokenLifetime,
              identity::PasswordHasher& hasher, Clock clock = nullptr,
              std::shared_ptr<AuthenticatedUsers> authenticated = nullptr,
              std::shared_ptr<identity::UsedTOTPSteps> usedSteps = nullptr);

  errs::Result<LoginResult> Login(std::string_view username, std::string_view password, std::string_view code);

  // The active user the token names.
  errs::Result<domain::User> ValidateToken(std::string_view token);

 private:
  errs::Error checkSecondFactor(const domain::User& user, std::string_view code);
  errs::Result<std::string> issueToken(const domain::User& user);

  std::shared_ptr<storage::repositories::UserRepository> users_;
  std::shared_ptr<storage::repositories::RecoveryCodeRepository> recoveryCodes_;
  storage::Database db_;
  crypto::Box box_;
  std::string tokenKey_;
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
