/*
 * Creates, edits and deletes users on top of two repositories and a password hasher. The methods
 * that change something first load or look up the user, refuse what is not allowed, and prepare
 * role lists and password hash as needed. Only then do they call StoreAudited, whose callback does
 * the writes and returns the reloaded user, or the ID after a deletion. This keeps the slow hash
 * out of the transaction. Unique clashes that the write reports are turned into the taken
 * refusals.
 */
#include "internal/core/services/user_service.hpp"

#include <algorithm>

#include "internal/core/services/service_errors.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {
namespace {

// The hasher's error stays the cause and only gets a prefix, so errs::Is still recognises it.
errs::Result<std::string> HashNewPassword(identity::PasswordHasher& hasher, std::string_view password) {
  auto hash = hasher.Hash(password);
  if (!hash.ok()) return errs::Errorf(hash.error(), "hash password: {}", hash.error().text());
  return hash;
}

// Appends the role only when it is missing, so a given position is kept: {viewer} becomes {viewer,
// admin}, while {manager, admin, viewer} stays as it is.
std::vector<std::string> WithAdminRole(std::vector<std::string> names) {
  if (std::find(names.begin(), names.end(), kAdminRole) == names.end()) names.emplace_back(kAdminRole);
  return names;
}

}  // namespace

bool ValidUsername(std::string_view name) {
  // size() counts bytes. That equals characters for the names accepted here, since the check below
  // lets only ASCII through.
  if (name.size() < 3 || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

bool StrongPassword(std::string_view password) { return text::RuneCount(password) >= 10; }

UserService::UserService(storage::repositories::UserRepository& users, storage::repositories::RoleRepository& roles,
                         identity::PasswordHasher& hasher)
    : users_(users), roles_(roles), hasher_(hasher) {}

// Returns the roles in the order of the names and stops at the first name that cannot be resolved.
errs::Result<std::vector<domain::Role>> UserService::resolveRoles(const std::vector<std::string>& names) {
  std::vector<domain::Role> roles;
  for (const std::string& name : names) {
    auto role = roles_.FindByName(name);
    if (!role.ok()) {
      // Only a missing role becomes a refusal that names it, as in "Unknown role: nope"; another
      // failure of the lookup goes back unchanged.
      if (errs::Is(role.error(), storage::ErrNotFound())) {
        return errs::Errorf(ErrRoleUnknown(), "{}: {}", ErrRoleUnknown().text(), name);
      }
      return role.error();
    }
    // A name given twice links the role once.
    const bool seen = std::any_of(roles.begin(), roles.end(), [&](const domain::Role& r) { return r.ID == role->ID; });
    if (!seen) roles.push_back(std::move(*role));
  }
  return roles;
}

errs::Result<domain::User> UserService::CreateUser(const NewUser& input, const ChangeAudit<domain::User>& audit) {
  // Normalised before the check and the lookup, so " ALICE " is found to be the stored alice.
  const std::string username = text::ToLower(text::TrimSpace(input.Username));
  if (!ValidUsername(username)) return ErrUsernameInvalid();
  if (!StrongPassword(input.Password)) return ErrPasswordWeak();
  auto existing = users_.FindByUsername(username);
  if (existing.ok()) return ErrUsernameTaken();
  // Only "not found" means that the name is free. Another error says nothing about the name, so it
  // ends the call.
  if (!errs::Is(existing.error(), storage::ErrNotFound())) return existing.error();
  // Resolved before the hash, so a wrong role name is refused without paying for one.
  auto roles = resolveRoles(input.Roles);
  VYR_TRY(roles);
  auto hash = HashNewPassword(hasher_, input.Password);
  VYR_TRY(hash);

  domain::User user;
  user.Username = username;
  user.Email = input.Email;
  user.FirstName = input.FirstName;
  user.LastName = input.LastName;
  user.PasswordHash = std::move(*hash);
  user.Active = true;
  user.Roles = std::move(*roles);
  return StoreAudited(audit, [&]() -> errs::Result<domain::User> {
    if (auto err = users_.Create(user); !err.ok()) {
      // Both are unique columns; the name was checked above, but a concurrent creation may
      // have taken it since.
      if (storage::IsUniqueClash(err, "users.username")) return ErrUsernameTaken();
      // An error that is no clash on this column passes through TakenOnClash unchanged.
      return TakenOnClash(err, "users.email", "errors.user.email_taken");
    }
    // Relies on Create having put the new ID into user, which the callback holds by reference.
    return users_.FindByID(user.ID);
  });
}

errs::Result<domain::User> UserService::UpdateUser(std::uint64_t id, const UserChanges& changes,
                                                   const ChangeAudit<domain::User>& audit) {
  auto user = users_.FindByID(id);
  VYR_TRY(user);
  if (user->IsSystem) return ErrProtected();
  if (changes.FirstName) user->FirstName = text::TrimSpace(*changes.FirstName);
  if (changes.LastName) user->LastName = text::TrimSpace(*changes.LastName);
  if (changes.Email) user->Email = text::TrimSpace(*changes.Email);
  if (changes.Active) {
    // Only switching admin off is refused; a request that sends true goes through.
    if (!*changes.Active && user->Username == kAdminUsername) return ErrProtected();
    user->Active = *changes.Active;
  }
  const bool newPassword = changes.Password && !changes.Password->empty();
  if (newPassword) {
    if (!StrongPassword(*changes.Password)) return ErrPasswordWeak();
    auto hash = HashNewPassword(hasher_, *changes.Password);
    VYR_TRY(hash);
    user->PasswordHash = std::move(*hash);
  }
  // The roles are read first, but a refusal of them comes after the other changes are stored.
  errs::Result<std::vector<domain::Role>> roles = std::vector<domain::Role>{};
  if (changes.Roles) {
    roles = resolveRoles(user->Username == kAdminUsername ? WithAdminRole(*changes.Roles) : *changes.Roles);
  }
  VYR_ASSIGN_OR_RETURN(auto updated, StoreAudited(audit, [&]() -> errs::Result<domain::User> {
                         // The row was loaded before the hash, and the user may have stored a new
                         // language or two-factor secret since. SaveAdminEdit leaves those alone;
                         // saving the whole row would bring the old values back.
                         VYR_TRY(TakenOnClash(users_.SaveAdminEdit(*user, newPassword), "users.email",
                                              "errors.user.email_taken"));
                         // Names that did not resolve are skipped here and not returned as an
                         // error, so the other changes and their audit entry are kept.
                         if (changes.Roles && roles.ok()) VYR_TRY(users_.SetRoles(*user, *roles));
                         return users_.FindByID(id);
                       }));
  // Now the refusal is given. When no role list was sent, roles holds an empty list and this
  // passes.
  VYR_TRY(roles);
  return updated;
}

errs::Result<domain::User> UserService::UpdateUserRoles(std::uint64_t id, const std::vector<std::string>& roleNames,
                                                        const ChangeAudit<domain::User>& audit) {
  auto user = users_.FindByID(id);
  VYR_TRY(user);
  if (user->IsSystem) return ErrProtected();
  // The only administrator must not be locked out through this route either.
  const std::vector<std::string> names = user->Username == kAdminUsername ? WithAdminRole(roleNames) : roleNames;
  // Unlike in UpdateUser, an unknown name ends the call before anything is written.
  auto roles = resolveRoles(names);
  VYR_TRY(roles);
  return StoreAudited(audit, [&]() -> errs::Result<domain::User> {
    VYR_TRY(users_.SetRoles(*user, *roles));
    return users_.FindByID(id);
  });
}

errs::Error UserService::DeleteUser(std::uint64_t id, const DeletionAudit& audit) {
  // Loading first is needed for the protection check, and makes a second deletion of the same ID
  // answer "not found".
  auto user = users_.FindByID(id);
  VYR_TRY(user);
  if (user->IsSystem || user->Username == kAdminUsername) return ErrProtected();
  return StoreAudited(audit,
                      [&]() -> errs::Result<std::uint64_t> {
                        VYR_TRY(users_.Delete(id));
                        return id;
                      })
      .error();
}

}  // namespace vyr::core::services
