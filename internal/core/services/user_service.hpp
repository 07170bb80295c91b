#pragma once
// User administration: creation, changes of names, e-mail, active flag, password and roles,
// and deletion, with the built-in system user and the user "admin" protected.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/identity.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/core/services/identity/password_hasher.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/identity.hpp"

namespace vyr::core::services {

inline constexpr std::string_view kAdminUsername = "admin";
inline constexpr std::string_view kAdminRole = "admin";

struct NewUser {
  std::string Username;
  std::string Email;
  std::string Password;
  std::string FirstName;
  std::string LastName;
  std::vector<std::string> Roles;
};

// Absent members stay unchanged; an empty Roles list removes every role.
struct UserChanges {
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
  std::optional<std::string> Email;
  std::optional<std::string> Password;  // empty: unchanged
  std::optional<bool> Active;
  std::optional<std::vector<std::string>> Roles;
};

class UserService {
 public:
  // `hasher` must outlive the service.
  UserService(storage::repositories::UserRepository& users, storage::repositories::RoleRepository& roles,
              identity::PasswordHasher& hasher);

  // The new user reloaded with roles and permissions. `audit`'s entry is written with the
  // change, in its transaction (also below); passwords are hashed before it opens.
  errs::Result<domain::User> CreateUser(const NewUser& input, const ChangeAudit<domain::User>& audit = {});
  // A role name without role is refused after the other changes are stored (with their entry).
  errs::Result<domain::User> UpdateUser(std::uint64_t id, const UserChanges& changes,
                                        const ChangeAudit<domain::User>& audit = {});
  errs::Result<domain::User> UpdateUserRoles(std::uint64_t id, const std::vector<std::string>& roleNames,
                                             const ChangeAudit<domain::User>& audit = {});
  errs::Error DeleteUser(std::uint64_t id, const DeletionAudit& audit = {});

  // Plain reads for the API.
  errs::Result<std::vector<domain::User>> FindAll() { return users_.FindAll(); }
  errs::Result<domain::User> FindByID(std::uint64_t id) { return users_.FindByID(id); }
  errs::Result<std::vector<domain::Role>> Roles() { return roles_.FindAll(); }

 private:
  errs::Result<std::vector<domain::Role>> resolveRoles(const std::vector<std::string>& names);

  storage::repositories::UserRepository& users_;
  storage::repositories::RoleRepository& roles_;
  identity::PasswordHasher& hasher_;
};

// Lower-case, 3 to 32 characters of a–z, 0–9, "_" and "-" (after trimming and lower-casing).
bool ValidUsername(std::string_view normalised);
// At least 10 characters (code points), nothing trimmed.
bool StrongPassword(std::string_view password);

}  // namespace vyr::core::services
