#pragma once
// API keys of every user, behind `apikeys:manage` (unlisted paths below /apikeys too). A new
// key always belongs to the caller and is shown only in the creation reply.

#include <functional>
#include <memory>

#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/router/routes.hpp"
#include "internal/core/services/apikey_service.hpp"

namespace vyr::api::controllers {

// `days` calendar days after `from` at the same local clock time (`days` up to a few
// hundred years; the API refuses more).
core::domain::Time AddDays(core::domain::Time from, long long days);

class APIKeyController {
 public:
  using Clock = std::function<core::domain::Time()>;
  APIKeyController(core::services::APIKeyService& keys, std::shared_ptr<AuditLog> audit, Clock now = nullptr);

  errs::Error List(Context& c);
  errs::Error Create(Context& c);
  errs::Error Revoke(Context& c);

  static void Routes(const Group& api, std::shared_ptr<APIKeyController> self);

 private:
  core::services::APIKeyService* keys_;
  std::shared_ptr<AuditLog> audit_;
  Clock now_;
};

}  // namespace vyr::api::controllers
