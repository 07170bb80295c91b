/*
 * Serves the audit log's list and single entries, and rolls a host back to undo a recorded change.
 * Each handler reads its parameters, asks the shared AuditLog and returns the first error
 * unchanged. Reading and rolling back need separate permissions, set per route.
 */
#include "internal/api/controllers/audit_controller.hpp"

#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/json/writer.hpp"

namespace vyr::api::controllers {

errs::Error AuditController::List(Context& c) {
  auto entityID = QueryNumber(c, "entity_id", 32);
  VYR_TRY(entityID);
  // An absent entity_id is passed as 0 and an absent entity as an empty string. The limit is
  // fixed, so clients can't ask for more.
  auto entries = audit_->List(c.req.queryValue("entity").value_or(""), entityID->value_or(0), kAuditListLimit);
  VYR_TRY(entries);
  return ReplyJSON(c, 200, RecordsJSON(*entries));
}

errs::Error AuditController::Get(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto entry = audit_->Get(*id);
  VYR_TRY(entry);
  return ReplyJSON(c, 200, core::domain::ToJSON(*entry));
}

errs::Error AuditController::Rollback(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  // Fetched first, so an unknown ID fails before the rollback and the reply shows the entry as it
  // was beforehand.
  auto entry = audit_->Get(*id);
  VYR_TRY(entry);
  VYR_TRY(audit_->RollbackHost(*id));
  json::Writer w;
  w.beginObject().key("rolled_back");
  core::domain::WriteJSON(w, *entry);
  w.endObject();
  return ReplyJSON(c, 200, w.take());
}

void AuditController::Routes(const Group& api, std::shared_ptr<AuditController> self) {
  using middlewares::RequirePermission;
  api.Get("/audit", {RequirePermission("audit:read")}, Handle(self, &AuditController::List));
  api.Get("/audit/:id", {RequirePermission("audit:read")}, Handle(self, &AuditController::Get));
  api.Post("/audit/:id/rollback", {RequirePermission("audit:rollback")}, Handle(self, &AuditController::Rollback));
}

}  // namespace vyr::api::controllers
