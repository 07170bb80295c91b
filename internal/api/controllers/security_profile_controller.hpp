#pragma once
// Security profiles (WAF, geo blocking, security headers, HTTPS forcing) that hosts may name.
// A profile that hosts still name is refused with 422. No audit entries; never planned.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/profile_services.hpp"

namespace vyr::api::controllers {

class SecurityProfileController {
 public:
  explicit SecurityProfileController(core::services::SecurityProfileService& profiles) : profiles_(&profiles) {}

  errs::Error List(Context& c);
  errs::Error Get(Context& c);
  errs::Error Create(Context& c);
  errs::Error Update(Context& c);
  errs::Error Delete(Context& c);

  static void Routes(const Group& api, std::shared_ptr<SecurityProfileController> self);

 private:
  core::services::SecurityProfileService* profiles_;
};

}  // namespace vyr::api::controllers
