#include "internal/core/services/user_rows.hpp"

namespace vyr::core::services {

errs::Error SaveUserRow(storage::repositories::UserRepository& users, const domain::User& user) {
  domain::User row = user;
  row.Roles.clear();
  row.RecoveryCodes.clear();
  return users.Update(row);
}

}  // namespace vyr::core::services
