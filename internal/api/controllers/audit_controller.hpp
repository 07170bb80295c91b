#pragma once
// The audit log: the newest entries, one entry, and the rollback of a proxy host.

#include <memory>

#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/router/routes.hpp"

namespace vyr::api::controllers {

inline constexpr std::int64_t kAuditListLimit = 200;

class AuditController {
 public:
  explicit AuditController(std::shared_ptr<AuditLog> audit) : audit_(std::move(audit)) {}

  // GET /audit?entity=&entity_id=
  errs::Error List(Context& c);
  errs::Error Get(Context& c);
  // POST /audit/:id/rollback: 200 {rolled_back: the entry}
  errs::Error Rollback(Context& c);

  static void Routes(const Group& api, std::shared_ptr<AuditController> self);

 private:
  std::shared_ptr<AuditLog> audit_;
};

}  // namespace vyr::api::controllers
