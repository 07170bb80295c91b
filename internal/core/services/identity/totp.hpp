#pragma once
// Time-based one-time passwords (RFC 6238: HMAC-SHA1, 6 digits, 30-second steps) for the
// second factor of sign-in, and the key URI that authenticator apps read from a QR code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/crypto/random.hpp"
#include "internal/errs/result.hpp"

namespace vyr::core::services::identity {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::size_t kTOTPSecretBytes = 20;
inline constexpr unsigned kTOTPPeriodSeconds = 30;
inline constexpr unsigned kTOTPDigits = 6;

// Base32 of RFC 4648: upper-case alphabet, no padding.
std::string EncodeBase32(std::string_view bytes);
std::optional<std::string> DecodeBase32(std::string_view text);

struct TOTPKey {
  std::string Issuer;
  std::string AccountName;
  std::string Secret;  // base32 of the secret bytes (32 characters for 20 bytes)

  // otpauth://totp/<issuer>:<account>?secret=…&issuer=…&period=30&algorithm=SHA1&digits=6
  std::string URL() const;
};

// A new key with a secret of kTOTPSecretBytes from `random` (its failure unchanged).
errs::Result<TOTPKey> GenerateTOTPKey(std::string_view issuer, std::string_view accountName,
                                      const crypto::RandomSource& random = crypto::SecureRandom());

// True when `code` is exactly six digits and the code of the step of `now`, or of the step
// before or after it, for the base32 `secret`. A secret that does not decode never matches.
bool ValidateTOTP(std::string_view code, std::string_view secret, Time now);

// The step (seconds since 1970 divided by 30) whose code `code` is, searched as ValidateTOTP
// does; none when it matches no step.
std::optional<std::int64_t> MatchTOTPStep(std::string_view code, std::string_view secret, Time now);

// The last step whose code each user has used. A code stays valid for three steps, so a code
// seen once, or an older one, must not open anything again (RFC 6238, section 5.2).
// Kept with the user by `keep` (true when the step was later and is now stored), so that a
// restart forgets nothing; without it, in this process's memory.
class UsedTOTPSteps {
 public:
  using Keep = std::function<errs::Result<bool>(std::uint64_t userID, std::int64_t step)>;
  UsedTOTPSteps() = default;
  explicit UsedTOTPSteps(Keep keep) : keep_(std::move(keep)) {}

  // True, and remembered, when `step` is later than every step this user has used; false
  // also when it cannot be stored.
  bool Claim(std::uint64_t userID, std::int64_t step);

 private:
  Keep keep_;
  std::mutex mu_;  // guards last_
  std::map<std::uint64_t, std::int64_t> last_;
};

// The code of the step of `now`; empty when the secret does not decode.
std::string TOTPCode(std::string_view secret, Time now);

}  // namespace vyr::core::services::identity
