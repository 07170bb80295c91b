#pragma once
// Sign-in and the caller's own profile.

#include <memory>

#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/router/routes.hpp"
#include "internal/core/services/auth_service.hpp"

namespace vyr::api::controllers {

class AuthController {
 public:
  AuthController(core::services::AuthService& auth, std::shared_ptr<AuditLog> audit)
      : auth_(&auth), audit_(std::move(audit)) {}

  // POST /auth/login: 200 {token, user}; second-factor refusals add `totp_required`.
  errs::Error Login(Context& c);
  // GET /auth/me
  errs::Error Me(Context& c);

  static void Routes(const Group& api, std::shared_ptr<AuthController> self);

 private:
  core::services::AuthService* auth_;
  std::shared_ptr<AuditLog> audit_;
};

}  // namespace vyr::api::controllers
