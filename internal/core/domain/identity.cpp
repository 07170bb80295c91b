/*
 * Answers name, role and permission questions about a user from the roles already held in memory,
 * and describes the identity tables, from permissions to audit entries. The query methods load
 * nothing: a user whose Roles, or whose roles' Permissions, were not filled looks like one without
 * rights. Each Meta() builds its description on first use and returns the same object afterwards.
 */
#include "internal/core/domain/identity.hpp"

#include <algorithm>

#include "internal/core/domain/json.hpp"

namespace vyr::core::domain {

// With one part missing the other is returned without a stray space; with both missing the result
// is empty.
std::string User::FullName() const {
  if (!FirstName.empty() && !LastName.empty()) return FirstName + " " + LastName;
  return FirstName.empty() ? LastName : FirstName;
}

// Codes are compared exactly, including case, and one matching role is enough. Active is not
// consulted, so a disabled user still gets true here and must be turned away elsewhere.
bool User::HasPermission(std::string_view code) const {
  for (const auto& r : Roles)
    for (const auto& p : r.Permissions)
      if (p.Code == code) return true;
  return false;
}

// Keeps the order in which codes are first met, role by role: roles with {hosts:read, sites:read}
// and {pools:read, hosts:read} give hosts, sites, pools. The search through the output is linear,
// which suits short lists.
std::vector<std::string> User::PermissionCodes() const {
  std::vector<std::string> out;
  for (const auto& r : Roles)
    for (const auto& p : r.Permissions)
      if (std::find(out.begin(), out.end(), p.Code) == out.end()) out.push_back(p.Code);
  return out;
}

std::vector<std::string> User::RoleNames() const {
  std::vector<std::string> out;
  for (const auto& r : Roles) out.push_back(r.Name);
  return out;
}

const RecordDesc& Permission::Meta() {
  static const RecordDesc d = Describe<Permission>("Permission", "permissions")
                                  .base()
                                  .col<&Permission::Code>("code", NotNull | Unique)
                                  .col<&Permission::Description>("description")
                                  .done();
  return d;
}

// Permissions is a mem, not a column: the links live in the role_permissions table that the join
// names. The join refers to the member by its JSON name "permissions", so the two strings must be
// changed together.
const RecordDesc& Role::Meta() {
  static const RecordDesc d = Describe<Role>("Role", "roles")
                                  .base()
                                  .col<&Role::Name>("name", NotNull | Unique)
                                  .col<&Role::Description>("description")
                                  .mem<&Role::Permissions>("permissions")
                                  .join("role_permissions", "role_id", "permission_id", "permissions",
                                        LinkOrder::AsGiven)
                                  .done();
  return d;
}

// The CASCADE reference ties the codes to their user, so deleting the user removes them too. Of a
// code just the hash is described, and that stays out of JSON.
const RecordDesc& RecoveryCode::Meta() {
  static const RecordDesc d = Describe<RecoveryCode>("RecoveryCode", "recovery_codes")
                                  .base(false)
                                  .col<&RecoveryCode::UserID>("user_id", NotNull | Index)
                                  .ref("users", "CASCADE")
                                  .col<&RecoveryCode::CodeHash>("code_hash", NotNull | Unique | Never | Secret)
                                  .col<&RecoveryCode::UsedAt>("used_at")
                                  .done();
  return d;
}

// Username is unique without a condition, unlike the e-mail address. TOTPSecret is sealed, whereas
// PasswordHash is marked secret but not sealed. TOTPLastStep is kept out of JSON as well, although
// it is not marked secret. The roles come through the user_roles join, whose "roles" must match
// the mem above it.
const RecordDesc& User::Meta() {
  // An empty e-mail address is "none": uniqueness holds for real addresses only.
  static const RecordDesc d = Describe<User>("User", "users")
                                  .base()
                                  .col<&User::Username>("username", NotNull | Unique)
                                  .col<&User::Email>("email", Unique)
                                  .uniqueWhere("email <> ''")
                                  .col<&User::PasswordHash>("password_hash", NotNull | Never | Secret)
                                  .col<&User::FirstName>("first_name")
                                  .col<&User::LastName>("last_name")
                                  .col<&User::IsSystem>("is_system")
                                  .def("0")
                                  .col<&User::Active>("active")
                                  .def("1")
                                  .col<&User::LastLoginAt>("last_login_at")
                                  .mem<&User::Roles>("roles")
                                  .col<&User::TOTPSecret>("totp_secret", Never | Secret | Sealed)
                                  .col<&User::TOTPEnabled>("totp_enabled")
                                  .col<&User::TOTPLastStep>("totp_last_step", Never)
                                  .col<&User::Language>("language")
                                  .join("user_roles", "user_id", "role_id", "roles", LinkOrder::AsGiven)
                                  .done();
  return d;
}

// KeyHash is unique but Prefix is merely indexed, so several keys may share a prefix and a search
// by it can return more than one row. A key stored with the default scope can write.
const RecordDesc& APIKey::Meta() {
  static const RecordDesc d = Describe<APIKey>("APIKey", "api_keys")
                                  .base()
                                  .col<&APIKey::Name>("name", NotNull)
                                  .col<&APIKey::KeyHash>("key_hash", NotNull | Unique | Never | Secret)
                                  .col<&APIKey::Prefix>("prefix", Index)
                                  .col<&APIKey::UserID>("user_id")
                                  .ref("users")
                                  .col<&APIKey::Scope>("scope")
                                  .def("readwrite")
                                  .col<&APIKey::LastUsedAt>("last_used_at")
                                  .col<&APIKey::ExpiresAt>("expires_at")
                                  .col<&APIKey::Revoked>("revoked")
                                  .def("0")
                                  .done();
  return d;
}

// UserID has no ref to users, unlike the one in APIKey, and the user name is stored beside it, so
// an entry stays readable without the user's row. The before and after texts and the IP are left
// out of JSON when empty.
const RecordDesc& AuditEntry::Meta() {
  static const RecordDesc d = Describe<AuditEntry>("AuditEntry", "audit_entries")
                                  .base(false)
                                  .also(Index)
                                  .col<&AuditEntry::UserID>("user_id", Index)
                                  .col<&AuditEntry::Username>("username")
                                  .col<&AuditEntry::Action>("action", NotNull | Index)
                                  .col<&AuditEntry::Entity>("entity", NotNull | Index)
                                  .col<&AuditEntry::EntityID>("entity_id", Index)
                                  .col<&AuditEntry::BeforeJSON>("before_json", Omit)
                                  .col<&AuditEntry::AfterJSON>("after_json", Omit)
                                  .col<&AuditEntry::IP>("ip", Omit)
                                  .done();
  return d;
}

}  // namespace vyr::core::domain
