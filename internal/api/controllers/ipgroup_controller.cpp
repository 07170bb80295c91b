/*
 * Serves IP groups over HTTP, handing bound bodies to the group service and answering with the
 * records it returns. Create and Update check the service's own result first and the planning
 * outcome second, so a failing plan is answered as an error after the change went through. Update
 * also guards against overwriting a version the caller has not seen.
 */
#include "internal/api/controllers/ipgroup_controller.hpp"

#include "internal/api/apierr/apierr.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/controllers/publishing_bodies.hpp"
#include "internal/api/middlewares/auth.hpp"

namespace vyr::api::controllers {

namespace services = core::services;
using core::domain::ToJSON;

namespace {

struct ipGroupRequest {
  services::IPGroupInput input;
};
errs::Error ReadBody(const json::Value& o, ipGroupRequest& r) {
  VYR_TRY(ReadMember(o, "name", r.input.Name));
  VYR_TRY(ReadMember(o, "cidrs", r.input.CIDRs));
  VYR_TRY(ReadMember(o, "auth_mode", r.input.AuthMode));
  // Users are read last as a list of records, and its result is the result of the whole body.
  return ReadRecords(o, "basic_auth_users", r.input.BasicAuthUsers);
}

}  // namespace

errs::Error IPGroupController::List(Context& c) {
  auto groups = groups_->List();
  VYR_TRY(groups);
  return ReplyJSON(c, 200, RecordsJSON(*groups));
}

errs::Error IPGroupController::Get(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto group = groups_->Get(*id);
  VYR_TRY(group);
  return ReplyJSON(c, 200, ToJSON(*group));
}

errs::Error IPGroupController::Create(Context& c) {
  auto req = BindJSON<ipGroupRequest>(c);
  VYR_TRY(req);
  auto created = groups_->Create(req->input);
  VYR_TRY(created);
  VYR_TRY(apierr::Internal(created->plan));
  return ReplyJSON(c, 201, ToJSON(created->record));
}

errs::Error IPGroupController::Update(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto req = BindJSON<ipGroupRequest>(c);
  VYR_TRY(req);
  // Read only for its version; if the read fails, the null pointer skips the early comparison and
  // the answer is left to Update.
  auto stored = groups_->Get(*id);
  // If the caller loaded version A and the record now has version B, this answers 409 before
  // anything is written. If B is saved only after the Get, `loaded` refuses the write inside the
  // transaction, so it must stay in scope across Update.
  VYR_ASSIGN_OR_RETURN(auto loaded, RefuseChangedMeanwhile(c, std::remove_cvref_t<decltype(*stored)>::Meta(), *id,
                                                           stored ? &stored->UpdatedAt : nullptr));
  auto updated = groups_->Update(*id, req->input);
  VYR_TRY(updated);
  VYR_TRY(apierr::Internal(updated->plan));
  return ReplyJSON(c, 200, ToJSON(updated->record));
}

errs::Error IPGroupController::Delete(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  VYR_TRY(groups_->Delete(*id));
  return ReplyNoContent(c);
}

// Reading and changing need separate permissions, so a user with only "ipgroups:read" can list and
// open groups but not alter them.
void IPGroupController::Routes(const Group& api, std::shared_ptr<IPGroupController> self) {
  using middlewares::RequirePermission;
  api.Get("/ip-groups", {RequirePermission("ipgroups:read")}, Handle(self, &IPGroupController::List));
  api.Get("/ip-groups/:id", {RequirePermission("ipgroups:read")}, Handle(self, &IPGroupController::Get));
  api.Post("/ip-groups", {RequirePermission("ipgroups:write")}, Handle(self, &IPGroupController::Create));
  api.Put("/ip-groups/:id", {RequirePermission("ipgroups:write")}, Handle(self, &IPGroupController::Update));
  api.Delete("/ip-groups/:id", {RequirePermission("ipgroups:write")}, Handle(self, &IPGroupController::Delete));
}

}  // namespace vyr::api::controllers
