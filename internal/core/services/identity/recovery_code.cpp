/*
 * Codes are drawn from random bytes and stored as a hash of their exact text, so typed input must
 * pass CleanCode before HashRecoveryCode.
 */
#include "internal/core/services/identity/recovery_code.hpp"

#include "internal/core/services/identity/totp.hpp"
#include "internal/crypto/digest.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services::identity {

errs::Result<std::string> NewRecoveryCode(const crypto::RandomSource& random) {
  VYR_ASSIGN_OR_RETURN(auto bytes, random.Bytes(7));
  // Seven bytes are 56 bits, hence 12 base32 characters; the ten kept carry 50 random bits.
  const std::string encoded = text::ToLower(EncodeBase32(bytes));
  return encoded.substr(0, 5) + "-" + encoded.substr(5, 5);
}

std::string CleanCode(std::string_view typed) {
  std::string noBlanks;
  noBlanks.reserve(typed.size());
  for (char c : typed) {
    if (c != ' ') noBlanks.push_back(c);
  }
  return text::ToLower(text::TrimSpace(noBlanks));
}

std::string HashRecoveryCode(std::string_view cleaned) { return crypto::Sha256Hex(cleaned); }

}  // namespace vyr::core::services::identity
