/*
 * Writes a copy of the user with its role and recovery code lists emptied; the caller's object
 * keeps both.
 */
#include "internal/core/services/user_rows.hpp"

#include "internal/core/services/service_errors.hpp"

namespace vyr::core::services {

errs::Error SaveUserRow(storage::repositories::UserRepository& users, const domain::User& user) {
  domain::User row = user;
  row.Roles.clear();
  row.RecoveryCodes.clear();
  return TakenOnClash(users.Update(row), "users.email", "errors.user.email_taken");
}

}  // namespace vyr::core::services
