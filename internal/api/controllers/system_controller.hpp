/*
 * Passes info requests to a SystemService held by plain pointer: the controller does not own it,
 * so the service must outlive the controller and its registered route.
 */
#pragma once
// GET /system/info: version, build and uptime, public.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/system_service.hpp"

namespace vyr::api::controllers {

class SystemController {
 public:
  explicit SystemController(core::services::SystemService& system) : system_(&system) {}

  errs::Error Info(Context& c);

  static void Routes(const Group& api, std::shared_ptr<SystemController> self);

 private:
  core::services::SystemService* system_;
};

}  // namespace vyr::api::controllers
