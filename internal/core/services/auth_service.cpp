/*
 * Signs users in and recognises them again later. Login checks the password, then the second
 * factor if the user has one, then issues a signed token and stores the sign-in time;
 * ValidateToken goes the other way, from a token's subject to the current user. Browser proofs are
 * a separate signed value with their own key derived from the token key. Times come from the
 * injected clock, which token expiry, TOTP steps and proof expiry share.
 */
#include "internal/core/services/auth_service.hpp"

#include <charconv>
#include <climits>

#include "internal/core/services/identity/jwt.hpp"
#include "internal/core/services/identity/recovery_code.hpp"
#include "internal/core/services/identity/totp.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/crypto/digest.hpp"
#include "internal/crypto/password.hpp"
#include "internal/text/base64.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {
namespace {

constexpr std::string_view kIssuer = "vyr";

std::int64_t UnixSeconds(domain::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

const std::string& TimingDummyHash() {
  // A function-local static is initialised once even with concurrent callers, and later calls
  // return the same string.
  static const std::string hash = [] {
    auto hashed = crypto::HashPassword(crypto::RandomSecret(32));
    if (!hashed.ok()) errs::Panic("timing dummy hash: " + hashed.error().text());
    return std::move(*hashed);
  }();
  return hash;
}

// proofKey_ is computed from the member tokenKey_, as the parameter of similar name has been moved
// from by then. That relies on tokenKey_ being declared before proofKey_ in the class.
AuthService::AuthService(storage::repositories::UserRepository& users,
                         storage::repositories::RecoveryCodeRepository& recoveryCodes, storage::Database db,
                         crypto::Box box, std::string tokenKey, std::chrono::seconds tokenLifetime,
                         identity::PasswordHasher& hasher, Clock clock,
                         std::shared_ptr<AuthenticatedUsers> authenticated,
                         std::shared_ptr<identity::UsedTOTPSteps> usedSteps)
    : users_(users),
      recoveryCodes_(recoveryCodes),
      db_(std::move(db)),
      box_(std::move(box)),
      tokenKey_(std::move(tokenKey)),
      proofKey_(crypto::HmacSha256(tokenKey_, "vyr known browser")),
      tokenLifetime_(tokenLifetime),
      hasher_(hasher),
      now_(OrSystemClock(std::move(clock))),
      authenticated_(std::move(authenticated)),
      usedSteps_(usedSteps ? std::move(usedSteps) : std::make_shared<identity::UsedTOTPSteps>()) {
  // Makes the hash now, so the first unknown user name does not also pay for creating it, and a
  // failure stops the process at construction.
  TimingDummyHash();
}

errs::Result<LoginResult> AuthService::Login(std::string_view username, std::string_view password,
                                             std::string_view code, const ChangeAudit<domain::User>& audit) {
  auto found = users_.FindByUsername(username);
  if (!found.ok()) {
    // A store failure is passed on as it is; just a missing user turns into the credentials error.
    if (!errs::Is(found.error(), storage::ErrNotFound())) return found.error();
    (void)hasher_.Verify(TimingDummyHash(), password);
    return ErrInvalidCredentials();
  }
  domain::User user = std::move(*found);
  // Even with the right password a system user gets the same error as an unknown name.
  if (user.IsSystem) return ErrInvalidCredentials();
  auto matches = hasher_.Check(user.PasswordHash, password);
  if (!matches.ok()) return errs::Wrap("check password", matches.error());
  if (!*matches) return ErrInvalidCredentials();
  // Comes after the password check, so that a wrong password for a disabled account does not
  // reveal that it is disabled.
  if (!user.Active) return ErrUserInactive();
  if (user.TOTPEnabled) {
    // An absent code has its own error, so the caller can tell "ask for a code" from "the code was
    // wrong".
    if (text::TrimSpace(code).empty()) return ErrTOTPRequired();
    VYR_TRY(checkSecondFactor(user, code));
  }
  auto token = issueToken(user);
  VYR_TRY(token);
  // Set after the token is made: if storing the time fails, the error is returned and the token is
  // dropped.
  user.LastLoginAt = now_();
  VYR_ASSIGN_OR_RETURN(auto signedIn, StoreAudited(audit, [&]() -> errs::Result<domain::User> {
                         VYR_TRY(users_.SaveLastLogin(user));
                         return user;
                       }));
  return LoginResult{std::move(*token), std::move(signedIn)};
}

errs::Error AuthService::checkSecondFactor(const domain::User& user, std::string_view code) {
  const std::string cleaned = identity::CleanCode(code);
  if (cleaned.empty()) return ErrWrongCode();
  auto secret = box_.Open(user.TOTPSecret);
  if (!secret.ok()) return errs::Errorf(secret.error(), "two-factor secret not readable: {}", secret.error().text());
  const domain::Time now = now_();
  if (auto step = identity::MatchTOTPStep(cleaned, *secret, now)) {
    // A replayed code is refused like a wrong one and is not tried as a recovery code.
    if (!usedSteps_->Claim(user.ID, *step)) return ErrWrongCode();
    return {};
  }

  // Finding the unused code and marking it used happen in one write transaction, so two
  // sign-ins presenting the same code at once cannot both pass.
  const std::string hash = identity::HashRecoveryCode(cleaned);
  // Carries the outcome out of the transaction. An unknown code ends it without an error, and the
  // refusal is made afterwards, apart from real store failures.
  bool matched = false;
  VYR_TRY(db_.Transaction([&]() -> errs::Error {
    auto pending = recoveryCodes_.FindPending(user.ID, hash);
    if (!pending.ok()) {
      if (errs::Is(pending.error(), storage::ErrNotFound())) return {};
      return pending.error();
    }
    pending->UsedAt = now;
    VYR_TRY(recoveryCodes_.Invalidate(*pending));
    matched = true;
    return {};
  }));
  if (!matched) return ErrWrongCode();
  return {};
}

errs::Result<std::string> AuthService::issueToken(const domain::User& user) {
  const std::int64_t issued = UnixSeconds(now_());
  const std::int64_t lifetime = tokenLifetime_.count();
  // A huge configured lifetime saturates instead of wrapping into the past.
  const std::int64_t expires = lifetime > INT64_MAX - issued ? INT64_MAX : issued + lifetime;
  // The subject is the numeric user id, which ValidateToken reads back; the name is carried along
  // but not used for the lookup.
  identity::Claims claims{user.Username, std::string(kIssuer), std::to_string(user.ID), expires, issued};
  return identity::SignHS256(claims, tokenKey_);
}

// "<user name in base64url>.<expiry in Unix seconds>.<HMAC-SHA256 in base64url>"
std::string AuthService::IssueBrowserProof(const domain::User& user) {
  const std::string expires = std::to_string(UnixSeconds(now_()) + kBrowserProofLifetime.count());
  return text::EncodeBase64(user.Username, text::Base64::RawURL) + "." + expires + "." +
         text::EncodeBase64(browserProofMac(user.Username, expires), text::Base64::RawURL);
}

std::optional<std::string> AuthService::BrowserProofOwner(std::string_view proof) {
  // A base64url name holds no dot, so the first one ends it and the second ends the expiry. With
  // fewer than two dots, second stays npos and the proof is refused.
  const auto first = proof.find('.');
  const auto second = first == std::string_view::npos ? first : proof.find('.', first + 1);
  if (second == std::string_view::npos || proof.size() > 1024) return std::nullopt;
  auto name = text::DecodeBase64(proof.substr(0, first), text::Base64::RawURL);
  if (!name) return std::nullopt;
  const std::string_view expires = proof.substr(first + 1, second - first - 1);
  std::int64_t until = 0;
  const auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), until);
  // The whole field must be a number: "12x" stops before the end, and an overlong one sets ec.
  if (expires.empty() || ec != std::errc() || end != expires.data() + expires.size()) return std::nullopt;
  if (until <= UnixSeconds(now_())) return std::nullopt;
  const auto mac = text::DecodeBase64(proof.substr(second + 1), text::Base64::RawURL);
  // The MAC covers the expiry text exactly as received, so a changed date no longer matches.
  if (!mac || !crypto::ConstantTimeEqual(*mac, browserProofMac(*name, expires))) return std::nullopt;
  return name;
}

std::string AuthService::browserProofMac(std::string_view username, std::string_view expires) const {
  std::string message;
  // The newline keeps the parts apart: without it, name "a1" with "23" and name "a12" with "3"
  // would give the same message.
  message.append(username).append(1, '\n').append(expires);
  return crypto::HmacSha256(proofKey_, message);
}

errs::Result<domain::User> AuthService::ValidateToken(std::string_view token) {
  auto claims = identity::VerifyHS256(token, tokenKey_, now_());
  if (!claims.ok()) return ErrInvalidToken();
  std::uint64_t id = 0;
  const std::string& sub = claims->Subject;
  const auto [end, ec] = std::from_chars(sub.data(), sub.data() + sub.size(), id);
  // An id parsed into an unsigned type admits no minus sign, so "-1" is refused, as are an empty
  // subject and trailing characters.
  if (sub.empty() || ec != std::errc() || end != sub.data() + sub.size()) return ErrInvalidToken();
  auto user = authenticated_ ? authenticated_->Find(id, [&] { return users_.FindByID(id); }) : users_.FindByID(id);
  if (!user.ok()) return ErrInvalidToken();
  // Activity is judged from the user looked up for this call, not from anything in the token.
  if (!user->Active) return ErrUserInactive();
  return std::move(*user);
}

}  // namespace vyr::core::services
