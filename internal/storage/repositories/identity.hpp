#pragma once
// Repositories of users, roles and permissions, API keys, recovery codes and audit entries.
// Every repository reports a missing row with storage::ErrNotFound() and returns database
// failures unchanged; each call joins the calling thread's open transaction, if any.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/identity.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::repositories {

namespace domain = core::domain;
using storage::ErrNotFound;

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // Users with their roles and the roles' permissions, by id.
  virtual errs::Result<std::vector<domain::User>> FindAll() = 0;
  virtual errs::Result<domain::User> FindByID(std::uint64_t id) = 0;
  virtual errs::Result<domain::User> FindByUsername(std::string_view username) = 0;
  // Inserts the user and links its Roles (the roles themselves stay unchanged).
  virtual errs::Error Create(domain::User& user) = 0;
  // Writes every column, but never lowers the stored TOTP step (a sign-in may have claimed a
  // later one since the user was read); adds links of held roles that are missing, never
  // removes one.
  virtual errs::Error Update(domain::User& user) = 0;
  // Stores only the user's last sign-in time (and updated_at): a sign-in whose password check
  // took its time must not write back a row that an edit or a deactivation changed meanwhile.
  virtual errs::Error SaveLastLogin(domain::User& user) = 0;
  // Store only the password hash, or only the two-factor secret and switch (and updated_at),
  // for the same reason: these changes follow a password check.
  virtual errs::Error SavePassword(domain::User& user) = 0;
  virtual errs::Error SaveTOTP(domain::User& user) = 0;
  // Stores what an administrator edits (names, e-mail, active, and the password hash when
  // `password`), so that the user's own language or two-factor change made meanwhile stays.
  virtual errs::Error SaveAdminEdit(domain::User& user, bool password) = 0;
  // True, and stored, when `step` is later than the user's last used TOTP step; one
  // statement, so two sign-ins with one code cannot both claim it.
  virtual errs::Result<bool> ClaimTOTPStep(std::uint64_t userID, std::int64_t step) = 0;
  // Makes the user's role links exactly `roles`.
  virtual errs::Error SetRoles(const domain::User& user, const std::vector<domain::Role>& roles) = 0;
  virtual errs::Result<std::int64_t> Count() = 0;
  // Deletes the user with its role links, API keys and recovery codes in one transaction.
  virtual errs::Error Delete(std::uint64_t id) = 0;
};

class RoleRepository {
 public:
  virtual ~RoleRepository() = default;
  virtual errs::Result<std::vector<domain::Role>> FindAll() = 0;
  virtual errs::Result<domain::Role> FindByID(std::uint64_t id) = 0;
  virtual errs::Result<domain::Role> FindByName(std::string_view name) = 0;
  // Inserts the role (and links its Permissions).
  virtual errs::Error Create(domain::Role& role) = 0;
  // The permission with `code`, inserted with `description` when missing; an existing one
  // keeps its stored description.
  virtual errs::Result<domain::Permission> EnsurePermission(std::string_view code, std::string_view description) = 0;
  virtual errs::Error SetPermissions(const domain::Role& role, const std::vector<domain::Permission>& permissions) = 0;
};

class APIKeyRepository {
 public:
  virtual ~APIKeyRepository() = default;
  virtual errs::Result<std::vector<domain::APIKey>> FindAll() = 0;
  virtual errs::Result<domain::APIKey> FindByID(std::uint64_t id) = 0;
  virtual errs::Error Create(domain::APIKey& key) = 0;
  // An unrevoked, unexpired key with that hash, its owner loaded with roles and permissions.
  virtual errs::Result<domain::APIKey> FindActiveByHash(std::string_view keyHash) = 0;
  // Sets last_used_at to now; a missing key is no error.
  virtual errs::Error TouchLastUsed(std::uint64_t id) = 0;
  // Sets revoked; no such key: ErrNotFound.
  virtual errs::Error Revoke(std::uint64_t id) = 0;
};

class RecoveryCodeRepository {
 public:
  virtual ~RecoveryCodeRepository() = default;
  // One row per hash, in one statement.
  virtual errs::Error Create(std::uint64_t userID, const std::vector<std::string>& codeHashes) = 0;
  virtual errs::Result<domain::RecoveryCode> FindPending(std::uint64_t userID, std::string_view codeHash) = 0;
  // Writes the code's UsedAt; a missing row is no error.
  virtual errs::Error Invalidate(const domain::RecoveryCode& code) = 0;
  virtual errs::Result<std::int64_t> CountPending(std::uint64_t userID) = 0;
  virtual errs::Error DeleteForUser(std::uint64_t userID) = 0;
};

class AuditRepository {
 public:
  virtual ~AuditRepository() = default;
  // Newest first; empty entity and 0 id match all; limit 0 or below means 200.
  virtual errs::Result<std::vector<domain::AuditEntry>> FindAll(std::string_view entity, std::uint64_t entityID,
                                                                std::int64_t limit) = 0;
  virtual errs::Result<domain::AuditEntry> FindByID(std::uint64_t id) = 0;
  virtual errs::Error Create(domain::AuditEntry& entry) = 0;
};

std::unique_ptr<UserRepository> NewUserRepository(Database db);
std::unique_ptr<RoleRepository> NewRoleRepository(Database db);
std::unique_ptr<APIKeyRepository> NewAPIKeyRepository(Database db);
std::unique_ptr<RecoveryCodeRepository> NewRecoveryCodeRepository(Database db);
std::unique_ptr<AuditRepository> NewAuditRepository(Database db);

}  // namespace vyr::storage::repositories
