#include "internal/api/controllers/sync_controller.hpp"

#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/json/writer.hpp"

namespace vyr::api::controllers {

namespace services = core::services;

errs::Error SyncController::List(Context& c) {
  auto views = sync_->List();
  VYR_TRY(views);
  json::Writer w;
  w.beginArray();
  for (const auto& v : *views) services::WriteJSON(w, v);
  w.endArray();
  return ReplyJSON(c, 200, w.take());
}

errs::Error SyncController::Summary(Context& c) {
  auto summary = sync_->Summary();
  VYR_TRY(summary);
  return ReplyJSON(c, 200, services::ToJSON(*summary));
}

errs::Error SyncController::Retry(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  VYR_TRY(sync_->Retry(*id));
  return ReplyNoContent(c);
}

errs::Error SyncController::Approve(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  VYR_TRY(MapServiceError(sync_->Approve(*id)));
  return ReplyNoContent(c);
}

void SyncController::Routes(const Group& api, std::shared_ptr<SyncController> self) {
  using middlewares::RequirePermission;
  api.Get("/sync", {RequirePermission("sync:read")}, Handle(self, &SyncController::List));
  api.Get("/sync/summary", {RequirePermission("sync:read")}, Handle(self, &SyncController::Summary));
  api.Post("/sync/:id/retry", {RequirePermission("sync:write")}, Handle(self, &SyncController::Retry));
  api.Post("/sync/:id/approve", {RequirePermission("sync:write")}, Handle(self, &SyncController::Approve));
}

}  // namespace vyr::api::controllers
