#pragma once
// Backend pools with their members. The service plans after each stored change; a failing
// plan answers 500 without an audit entry, the change staying stored.

#include <memory>

#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/router/routes.hpp"
#include "internal/core/services/pool_service.hpp"

namespace vyr::api::controllers {

class PoolController {
 public:
  PoolController(core::services::PoolService& pools, std::shared_ptr<AuditLog> audit)
      : pools_(&pools), audit_(std::move(audit)) {}

  errs::Error List(Context& c);
  errs::Error Get(Context& c);
  errs::Error Create(Context& c);
  errs::Error Update(Context& c);
  errs::Error Delete(Context& c);

  static void Routes(const Group& api, std::shared_ptr<PoolController> self);

 private:
  core::services::PoolService* pools_;
  std::shared_ptr<AuditLog> audit_;
};

}  // namespace vyr::api::controllers
