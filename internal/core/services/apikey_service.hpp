#pragma once
// API keys: issued for a user (shown once), validated for the authentication middleware,
// listed and revoked.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/identity.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/crypto/random.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/identity.hpp"

namespace vyr::core::services {

struct IssuedAPIKey {
  std::string Key;  // the plain key, returned only here
  domain::APIKey Record;
};

struct ValidatedAPIKey {
  domain::User Owner;  // with roles and permissions
  domain::APIKey Key;
};

class APIKeyService {
 public:
  // `random` must outlive the service.
  explicit APIKeyService(storage::repositories::APIKeyRepository& keys,
                         const crypto::RandomSource& random = crypto::SecureRandom());

  // Scope "read" or "readwrite" (empty: readwrite); no expiry: never expires.
  // `audit`'s entry is written with the key, in its transaction (also below).
  errs::Result<IssuedAPIKey> Create(std::string_view name, std::uint64_t userID, std::string_view scope,
                                    std::optional<domain::Time> expiresAt, const ChangeAudit<IssuedAPIKey>& audit = {});
  errs::Result<ValidatedAPIKey> Validate(std::string_view presented);

  errs::Error Revoke(std::uint64_t id, const DeletionAudit& audit = {});

  // Plain repository calls for the API.
  errs::Result<std::vector<domain::APIKey>> FindAll() { return keys_.FindAll(); }
  errs::Result<domain::APIKey> FindByID(std::uint64_t id) { return keys_.FindByID(id); }

 private:
  storage::repositories::APIKeyRepository& keys_;
  const crypto::RandomSource& random_;
};

}  // namespace vyr::core::services
