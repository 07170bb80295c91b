#pragma once
// IP groups (access lists). Every group answered shows its users with empty passwords; an
// update that sends a user with an empty password keeps the stored one. No audit entries.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/ipgroup_service.hpp"

namespace vyr::api::controllers {

class IPGroupController {
 public:
  explicit IPGroupController(core::services::IPGroupService& groups) : groups_(&groups) {}

  errs::Error List(Context& c);
  errs::Error Get(Context& c);
  errs::Error Create(Context& c);
  errs::Error Update(Context& c);
  errs::Error Delete(Context& c);

  static void Routes(const Group& api, std::shared_ptr<IPGroupController> self);

 private:
  core::services::IPGroupService* groups_;
};

}  // namespace vyr::api::controllers
