#pragma once
// Error profiles: the nine error pages hosts answer with. A new profile without pages copies
// `copy_from` or the standard profile; the standard profile and profiles in use are refused on
// delete. No audit entries; every change plans.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/profile_services.hpp"

namespace vyr::api::controllers {

class ErrorProfileController {
 public:
  explicit ErrorProfileController(core::services::ErrorProfileService& profiles) : profiles_(&profiles) {}

  errs::Error List(Context& c);
  errs::Error Get(Context& c);
  errs::Error Create(Context& c);
  errs::Error Update(Context& c);
  errs::Error Delete(Context& c);

  static void Routes(const Group& api, std::shared_ptr<ErrorProfileController> self);

 private:
  core::services::ErrorProfileService* profiles_;
};

}  // namespace vyr::api::controllers
