#pragma once
// Access tokens: compact JSON Web Tokens signed with HMAC-SHA256. Only HS256 is ever made or
// accepted, so a token cannot choose a weaker (or no) algorithm for itself.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errs/result.hpp"

namespace vyr::core::services::identity {

using Time = std::chrono::system_clock::time_point;

// The payload members, written in this order.
struct Claims {
  std::string Username;        // username
  std::string Issuer;          // iss
  std::string Subject;         // sub
  std::int64_t ExpiresAt = 0;  // exp, seconds since 1970-01-01 UTC
  std::int64_t IssuedAt = 0;   // iat, seconds since 1970-01-01 UTC
};

// header.payload.signature, each part unpadded base64url; an empty key is refused.
errs::Result<std::string> SignHS256(const Claims& claims, std::string_view key);

// The claims of a token whose header names alg HS256, whose signature verifies under `key`
// and whose exp lies after `now` (and nbf, when present, not after it). iss, aud and iat are
// not checked. A token without exp is refused: it would never expire.
errs::Result<Claims> VerifyHS256(std::string_view token, std::string_view key, Time now);

}  // namespace vyr::core::services::identity
