#pragma once
// API keys: "vyr_" and 32 random bytes in unpadded base64url (47 characters). Only the SHA-256
// of the whole key and its first 12 characters are kept.

#include <string>
#include <string_view>

#include "internal/crypto/random.hpp"

namespace vyr::core::services::identity {

inline constexpr std::string_view kAPIKeyPrefix = "vyr_";
inline constexpr std::size_t kAPIKeyShownLength = 12;

struct NewAPIKey {
  std::string Key;     // shown once, never stored
  std::string Hash;    // KeyHash
  std::string Prefix;  // Prefix
};

// A failing random source stops the process (as for every generated secret).
NewAPIKey MakeAPIKey(const crypto::RandomSource& random = crypto::SecureRandom());

// 64 lower-case hexadecimal digits of the SHA-256 of the whole presented key.
std::string HashAPIKey(std::string_view key);

}  // namespace vyr::core::services::identity
