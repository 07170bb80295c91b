#pragma once
// One-time recovery codes of two-factor sign-in: xxxxx-xxxxx (a–z, 2–7), kept only as the
// SHA-256 of the cleaned code.

#include <string>
#include <string_view>

#include "internal/crypto/random.hpp"
#include "internal/errs/result.hpp"

namespace vyr::core::services::identity {

inline constexpr std::size_t kRecoveryCodeCount = 10;

// 7 random bytes in lower-case base32, split 5-"-"-5 (the last two characters dropped).
errs::Result<std::string> NewRecoveryCode(const crypto::RandomSource& random = crypto::SecureRandom());

// A code as typed: every blank removed, white space trimmed at both ends, lower-cased. The same
// cleaning applies to TOTP codes at sign-in and set-up.
std::string CleanCode(std::string_view typed);

// The stored form of a cleaned code (hyphen included).
std::string HashRecoveryCode(std::string_view cleaned);

}  // namespace vyr::core::services::identity
