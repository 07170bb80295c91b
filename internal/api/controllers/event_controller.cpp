/*
 * Lists events as JSON and confirms single ones through the event service. The list's filters come
 * from the query, and a `site_id` that does not parse ends the request before the service is
 * asked.
 */
#include "internal/api/controllers/event_controller.hpp"

#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/json/writer.hpp"

namespace vyr::api::controllers {

namespace services = core::services;

errs::Error EventController::List(Context& c) {
  auto siteID = QueryNumber(c, "site_id", 64);
  VYR_TRY(siteID);
  // Only the exact text "1" filters; "true" or "0" lists confirmed events as well.
  const bool pendingOnly = c.req.queryValue("pending").value_or("") == "1";
  // Absent filters reach the service as an empty type and site 0, so an explicit `site_id=0` is
  // the same as none.
  auto events = events_->List(c.req.queryValue("type").value_or(""), siteID->value_or(0), pendingOnly,
                              services::kEventListLimit);
  VYR_TRY(events);
  json::Writer w;
  w.beginArray();
  for (const auto& v : *events) services::WriteJSON(w, v);
  w.endArray();
  return ReplyJSON(c, 200, w.take());
}

errs::Error EventController::Confirm(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  VYR_TRY(events_->Confirm(*id));
  return ReplyNoContent(c);
}

void EventController::Routes(const Group& api, std::shared_ptr<EventController> self) {
  using middlewares::RequirePermission;
  api.Get("/events", {RequirePermission("sync:read")}, Handle(self, &EventController::List));
  api.Post("/events/:id/confirm", {RequirePermission("sync:write")}, Handle(self, &EventController::Confirm));
}

}  // namespace vyr::api::controllers
