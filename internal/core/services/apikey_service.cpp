/*
 * Issues, revokes and validates API keys. Only a key's hash and prefix go into the stored record,
 * so the plain key can be handed out at creation alone, and validation hashes what is presented to
 * look it up.
 */
#include "internal/core/services/apikey_service.hpp"

#include "internal/core/services/identity/api_key.hpp"
#include "internal/core/services/service_errors.hpp"

namespace vyr::core::services {

APIKeyService::APIKeyService(storage::repositories::APIKeyRepository& keys, const crypto::RandomSource& random)
    : keys_(keys), random_(random) {}

errs::Result<IssuedAPIKey> APIKeyService::Create(std::string_view name, std::uint64_t userID, std::string_view scope,
                                                 std::optional<domain::Time> expiresAt,
                                                 const ChangeAudit<IssuedAPIKey>& audit) {
  const std::string_view effective = scope.empty() ? std::string_view("readwrite") : scope;
  // Compared exactly: other case or a trailing blank is refused.
  if (effective != "read" && effective != "readwrite") return ErrScopeInvalid();
  identity::NewAPIKey made = identity::MakeAPIKey(random_);
  domain::APIKey key;
  key.Name = std::string(name);
  key.KeyHash = std::move(made.Hash);
  key.Prefix = std::move(made.Prefix);
  key.UserID = userID;
  key.Scope = std::string(effective);
  key.ExpiresAt = expiresAt;
  return StoreAudited(audit, [&]() -> errs::Result<IssuedAPIKey> {
    VYR_TRY(keys_.Create(key));
    // Built after the repository call, so that the returned record carries the ID assigned there.
    return IssuedAPIKey{made.Key, key};
  });
}

errs::Error APIKeyService::Revoke(std::uint64_t id, const DeletionAudit& audit) {
  return StoreAudited(audit,
                      [&]() -> errs::Result<std::uint64_t> {
                        VYR_TRY(keys_.Revoke(id));
                        return id;
                      })
      .error();
}

errs::Result<ValidatedAPIKey> APIKeyService::Validate(std::string_view presented) {
  auto key = keys_.FindActiveByHash(identity::HashAPIKey(presented));
  if (!key.ok()) {
    // An unknown, expired or revoked key gives the same refusal; other storage errors pass through
    // unchanged.
    if (errs::Is(key.error(), storage::ErrNotFound())) return ErrAPIKeyInvalid();
    return key.error();
  }
  if (!key->User) return ErrAPIKeyInvalid();
  if (!key->User->Active) return ErrUserInactive();
  (void)keys_.TouchLastUsed(key->ID);  // a failed note of the use does not refuse the key
  domain::User owner = std::move(*key->User);
  // The owner was moved out above; the reset keeps the emptied user from travelling on inside the
  // key.
  key->User.reset();
  return ValidatedAPIKey{std::move(owner), std::move(*key)};
}

}  // namespace vyr::core::services
