/*
 * Lets operators fail a site back, switch a proxy node's maintenance and clear a node's objects.
 * Failback and maintenance store their change through the failover seam and then run the planner,
 * in that order, so that the plan sees the change. Clean-up takes another path: it asks the
 * reconciler to work on the node within the request's deadline and does not plan.
 */
#include "internal/api/controllers/failover_controller.hpp"

#include "internal/api/apierr/apierr.hpp"
#include "internal/api/controllers/binding.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/controllers/request_context.hpp"
#include "internal/api/controllers/route_traits.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/json/writer.hpp"

namespace vyr::api::controllers {

namespace {

// `active` starts as false, so a body that leaves it unset asks for maintenance to end.
struct maintenanceRequest {
  bool active = false;
};
errs::Error ReadBody(const json::Value& o, maintenanceRequest& r) { return ReadMember(o, "active", r.active); }

}  // namespace

// The change is stored before the re-plan; a failing plan still answers 500 and the
// reconciler's own re-plan carries the change to the nodes later.
errs::Error FailoverController::Failback(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  VYR_TRY(failover_->Failback(*id));
  VYR_TRY(apierr::Internal(planner_->Plan()));
  return ReplyNoContent(c);
}

errs::Error FailoverController::Maintenance(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto req = BindJSON<maintenanceRequest>(c);
  VYR_TRY(req);
  VYR_TRY(failover_->Maintenance(*id, req->active));
  VYR_TRY(apierr::Internal(planner_->Plan()));
  return ReplyNoContent(c);
}

errs::Error FailoverController::CleanupProxy(Context& c) { return cleanup(c, "proxy"); }
errs::Error FailoverController::CleanupDNS(Context& c) { return cleanup(c, "dns"); }

// Both clean-up routes end here and differ only in `nodeKind`, which tells the reconciler what
// kind of node the id belongs to.
errs::Error FailoverController::cleanup(Context& c, std::string_view nodeKind) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto left = reconciler_->CleanupNode(RequestContext(c), nodeKind, *id);
  VYR_TRY(left);
  if (*left <= 0) return ReplyNoContent(c);
  // The reply is written here instead of returning an error because it carries `pending` beside
  // the usual error members. With 3 objects left, both the message's `count` and `pending` are 3.
  json::Writer w;
  w.beginObject();
  apierr::WriteBodyMembers(w, i18n::M("errors.node.cleanup_incomplete", "count", *left));
  w.member("pending", *left);
  w.endObject();
  return ReplyJSON(c, 409, w.take());
}

void FailoverController::Routes(const Group& api, std::shared_ptr<FailoverController> self) {
  using middlewares::RequirePermission;
  api.Post("/sites/:id/failback", {RequirePermission("sites:write")}, Handle(self, &FailoverController::Failback));
  api.Post("/proxy-nodes/:id/maintenance", {RequirePermission("nodes:write")},
           Handle(self, &FailoverController::Maintenance));
  api.Post("/proxy-nodes/:id/cleanup", {RequirePermission("nodes:write")},
           Handle(self, &FailoverController::CleanupProxy), Operation());
  api.Post("/dns-nodes/:id/cleanup", {RequirePermission("nodes:write")}, Handle(self, &FailoverController::CleanupDNS),
           Operation());
}

}  // namespace vyr::api::controllers
