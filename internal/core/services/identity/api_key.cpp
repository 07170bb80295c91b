/*
 * Builds an API key from 32 random bytes, then derives the hash and the shown prefix from the
 * finished text, "vyr_" included in both.
 */
#include "internal/core/services/identity/api_key.hpp"

#include "internal/crypto/digest.hpp"

namespace vyr::core::services::identity {

NewAPIKey MakeAPIKey(const crypto::RandomSource& random) {
  NewAPIKey k;
  k.Key = std::string(kAPIKeyPrefix) + crypto::RandomSecret(32, random);
  k.Hash = HashAPIKey(k.Key);
  k.Prefix = k.Key.substr(0, kAPIKeyShownLength);
  return k;
}

std::string HashAPIKey(std::string_view key) { return crypto::Sha256Hex(key); }

}  // namespace vyr::core::services::identity
