#pragma once
// Saving a user's own columns. The held role list is left out of the write, so a save made
// from a row loaded a moment ago never brings back a role link that was just removed. An
// e-mail address another user has is refused with errors.user.email_taken.

#include "internal/core/domain/identity.hpp"
#include "internal/errs/error.hpp"
#include "internal/storage/repositories/identity.hpp"

namespace vyr::core::services {

errs::Error SaveUserRow(storage::repositories::UserRepository& users, const domain::User& user);

}  // namespace vyr::core::services
