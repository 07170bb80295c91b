#pragma once
// User and role administration.

#include <functional>
#include <memory>

#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/router/routes.hpp"
#include "internal/core/services/user_service.hpp"

namespace vyr::api::controllers {

class UserController {
 public:
  UserController(core::services::UserService& users, std::shared_ptr<AuditLog> audit)
      : users_(&users), audit_(std::move(audit)) {}

  errs::Error List(Context& c);
  errs::Error Get(Context& c);
  errs::Error Create(Context& c);
  errs::Error Update(Context& c);
  errs::Error UpdateRoles(Context& c);
  errs::Error Delete(Context& c);
  errs::Error ListRoles(Context& c);

  static void Routes(const Group& api, std::shared_ptr<UserController> self);

 private:
  // The change of one user, given the entry it is to write with the change.
  using Change =
      std::function<errs::Result<core::domain::User>(const core::services::ChangeAudit<core::domain::User>& audit)>;
  // Reads the user for the audit, applies `change` with its "update" entry and answers 200.
  errs::Error replyUpdated(Context& c, std::uint64_t id, const Change& change);

  core::services::UserService* users_;
  std::shared_ptr<AuditLog> audit_;
};

}  // namespace vyr::api::controllers
