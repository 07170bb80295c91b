/*
 * Converts secrets to and from base32, builds the key URI, and computes or checks codes through
 * liboath. Both checks test the shape of the code, decode the secret, then let the library search
 * one step either side. MatchTOTPStep yields the step number that UsedTOTPSteps::Claim takes, so a
 * caller matches first and then claims.
 */
#include "internal/core/services/identity/totp.hpp"

#include <liboath/oath.h>

#include <cstdlib>
#include <mutex>

namespace vyr::core::services::identity {
namespace {

// Concurrent first callers wait here until oath_init is done. The code functions reach it through
// DecodeBase32.
void InitOath() {
  static std::once_flag once;
  std::call_once(once, [] { oath_init(); });
}

// Percent-encoding of everything outside the unreserved characters of RFC 3986.
std::string Escape(std::string_view s) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte from 0x80 up still gives table indexes 0 to 15. '@' is 0x40 and
  // becomes %40.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool SixDigits(std::string_view code) {
  // The validating calls are given no digit count, so the length is settled here.
  if (code.size() != kTOTPDigits) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string EncodeBase32(std::string_view bytes) {
  InitOath();
  char* out = nullptr;
  std::size_t len = 0;
  if (oath_base32_encode(bytes.data(), bytes.size(), &out, &len) != OATH_OK || out == nullptr) {
    std::free(out);
    return {};
  }
  // The library allocated the buffer: copy it, then free it on every path.
  std::string text(out, len);
  std::free(out);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<std::string> DecodeBase32(std::string_view text) {
  InitOath();
  if (text.empty()) return std::nullopt;
  char* out = nullptr;
  std::size_t len = 0;
  if (oath_base32_decode(text.data(), text.size(), &out, &len) != OATH_OK || out == nullptr) {
    std::free(out);
    return std::nullopt;
  }
  // Secret bytes may include zeros, so the length decides, not a terminator.
  std::string bytes(out, len);
  std::free(out);
  return bytes;
}

std::string TOTPKey::URL() const {
  std::string url = "otpauth://totp/" + Escape(Issuer) + ":" + Escape(AccountName);
  url += "?secret=" + Escape(Secret);
  url += "&issuer=" + Escape(Issuer);
  url += "&period=" + std::to_string(kTOTPPeriodSeconds);
  url += "&algorithm=SHA1";
  url += "&digits=" + std::to_string(kTOTPDigits);
  return url;
}

errs::Result<TOTPKey> GenerateTOTPKey(std::string_view issuer, std::string_view accountName,
                                      const crypto::RandomSource& random) {
  VYR_ASSIGN_OR_RETURN(auto bytes, random.Bytes(kTOTPSecretBytes));
  return TOTPKey{std::string(issuer), std::string(accountName), EncodeBase32(bytes)};
}

bool ValidateTOTP(std::string_view code, std::string_view secret, Time now) {
  if (!SixDigits(code)) return false;
  const auto key = DecodeBase32(secret);
  if (!key) return false;
  // A string_view need not end in a zero byte, which the C call needs.
  const std::string otp(code);
  const int rc = oath_totp_validate(key->data(), key->size(), std::chrono::system_clock::to_time_t(now),
                                    kTOTPPeriodSeconds, OATH_TOTP_DEFAULT_START_TIME, 1, otp.c_str());
  return rc >= 0;
}

std::optional<std::int64_t> MatchTOTPStep(std::string_view code, std::string_view secret, Time now) {
  if (!SixDigits(code)) return std::nullopt;
  const auto key = DecodeBase32(secret);
  if (!key) return std::nullopt;
  const std::string otp(code);
  const time_t at = std::chrono::system_clock::to_time_t(now);
  int position = 0;
  // The return value only tells failure from success; position carries the sign. At 1700000015 the
  // current step is 56666667, so a code of the step before gives -1 and 56666666.
  const int rc = oath_totp_validate2(key->data(), key->size(), at, kTOTPPeriodSeconds, OATH_TOTP_DEFAULT_START_TIME, 1,
                                     &position, otp.c_str());
  if (rc < 0) return std::nullopt;
  return static_cast<std::int64_t>(at / kTOTPPeriodSeconds) + position;
}

bool UsedTOTPSteps::Claim(std::uint64_t userID, std::int64_t step) {
  // With a keeper the map is not consulted, and a failed store counts as a refusal.
  if (keep_) {
    auto kept = keep_(userID, step);
    return kept.ok() && *kept;
  }
  // Comparing and storing under one lock lets just one of two simultaneous claims of a step
  // succeed.
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so it->second is still the earlier step below.
  auto [it, fresh] = last_.emplace(userID, step);
  if (fresh) return true;
  if (step <= it->second) return false;
  it->second = step;
  return true;
}

std::string TOTPCode(std::string_view secret, Time now) {
  const auto key = DecodeBase32(secret);
  if (!key) return {};
  char otp[kTOTPDigits + 1] = {};
  if (oath_totp_generate(key->data(), key->size(), std::chrono::system_clock::to_time_t(now), kTOTPPeriodSeconds,
                         OATH_TOTP_DEFAULT_START_TIME, kTOTPDigits, otp) != OATH_OK) {
    return {};
  }
  return otp;
}

}  // namespace vyr::core::services::identity
