/*
 * Answers the system info route with the service's current info as JSON; the empty middleware list
 * means that no permission is required.
 */
#include "internal/api/controllers/system_controller.hpp"

#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"

namespace vyr::api::controllers {

errs::Error SystemController::Info(Context& c) { return ReplyJSON(c, 200, core::services::ToJSON(system_->Info())); }

void SystemController::Routes(const Group& api, std::shared_ptr<SystemController> self) {
  api.Get("/system/info", {}, Handle(self, &SystemController::Info));
}

}  // namespace vyr::api::controllers
