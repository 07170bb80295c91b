#pragma once
// The caller's own account: profile, password, language, two-factor set-up, recovery codes.
// Every route of the group needs a signed-in caller, unlisted paths below it too.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/account_service.hpp"

namespace vyr::api::controllers {

class AccountController {
 public:
  explicit AccountController(core::services::AccountService& account) : account_(&account) {}

  errs::Error Get(Context& c);
  errs::Error UpdateProfile(Context& c);
  errs::Error ChangePassword(Context& c);
  errs::Error SetLanguage(Context& c);
  errs::Error StartTOTP(Context& c);
  errs::Error ConfirmTOTP(Context& c);
  errs::Error DisableTOTP(Context& c);
  errs::Error RenewRecoveryCodes(Context& c);

  static void Routes(const Group& api, std::shared_ptr<AccountController> self);

 private:
  core::services::AccountService* account_;
};

}  // namespace vyr::api::controllers
