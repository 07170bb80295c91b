#pragma once
// Records of identity and audit: users, roles, permissions, API keys, recovery codes and
// audit entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/record.hpp"

namespace vyr::core::domain {

struct Permission {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Code;
  std::string Description;

  static const RecordDesc& Meta();
};

struct Role {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string Description;
  std::vector<Permission> Permissions;

  static const RecordDesc& Meta();
};

struct RecoveryCode {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  std::uint64_t UserID = 0;
  std::string CodeHash;
  std::optional<Time> UsedAt;

  static const RecordDesc& Meta();
};

struct User {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  std::string FirstName;
  std::string LastName;
  bool IsSystem = false;
  bool Active = false;
  std::optional<Time> LastLoginAt;
  std::vector<Role> Roles;
  std::string TOTPSecret;
  bool TOTPEnabled = false;
  // The last TOTP step whose code opened something for the user: no code of it or of an
  // earlier step opens anything again, across restarts too.
  std::int64_t TOTPLastStep = 0;
  std::string Language;
  std::vector<RecoveryCode> RecoveryCodes;

  std::string FullName() const;
  bool HasPermission(std::string_view code) const;
  std::vector<std::string> PermissionCodes() const;
  std::vector<std::string> RoleNames() const;

  static const RecordDesc& Meta();
};

struct APIKey {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string KeyHash;
  std::string Prefix;
  std::uint64_t UserID = 0;
  // The owner; loaded (with roles and permissions) only by the active-key lookup.
  std::optional<domain::User> User;
  std::string Scope;
  std::optional<Time> LastUsedAt;
  std::optional<Time> ExpiresAt;
  bool Revoked = false;

  bool IsReadOnly() const { return Scope == "read"; }

  static const RecordDesc& Meta();
};

struct AuditEntry {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  std::optional<std::uint64_t> UserID;
  std::string Username;
  std::string Action;
  std::string Entity;
  std::uint64_t EntityID = 0;
  std::string BeforeJSON;
  std::string AfterJSON;
  std::string IP;

  static const RecordDesc& Meta();
};

}  // namespace vyr::core::domain
