#pragma once
// Performance profiles: named templates of backend options. No audit entries; never planned.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/profile_services.hpp"

namespace vyr::api::controllers {

class ProfileController {
 public:
  explicit ProfileController(core::services::ProfileService& profiles) : profiles_(&profiles) {}

  errs::Error List(Context& c);
  errs::Error Get(Context& c);
  errs::Error Create(Context& c);
  errs::Error Update(Context& c);
  errs::Error Delete(Context& c);

  static void Routes(const Group& api, std::shared_ptr<ProfileController> self);

 private:
  core::services::ProfileService* profiles_;
};

}  // namespace vyr::api::controllers
