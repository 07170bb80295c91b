/*
 * Answers the security profile routes as a thin layer over SecurityProfileService. A handler takes
 * the id from the path, the body from JSON, or both, calls the service and turns the record it
 * returns into the reply; the first step that fails ends the handler with its error. The
 * controller holds nothing besides the service pointer, so requests share no state here. Update
 * also reads the stored profile before it writes, for the check against changes made meanwhile.
 */
#include "internal/api/controllers/security_profile_controller.hpp"

#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/controllers/publishing_bodies.hpp"
#include "internal/api/middlewares/auth.hpp"

namespace vyr::api::controllers {

namespace services = core::services;
using core::domain::ToJSON;

namespace {

struct securityProfileRequest {
  services::SecurityProfileInput input;
};
errs::Error ReadBody(const json::Value& o, securityProfileRequest& r) {
  auto& in = r.input;
  VYR_TRY(ReadMember(o, "name", in.Name));
  VYR_TRY(ReadMember(o, "description", in.Description));
  // The template is shared with hosts and assigns by field name, so a member added there must also
  // exist on SecurityProfileInput or this call stops compiling.
  return ReadSecurityMembers(o, in);
}

}  // namespace

errs::Error SecurityProfileController::List(Context& c) {
  auto profiles = profiles_->List();
  VYR_TRY(profiles);
  return ReplyJSON(c, 200, RecordsJSON(*profiles));
}

errs::Error SecurityProfileController::Get(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto profile = profiles_->Get(*id);
  VYR_TRY(profile);
  return ReplyJSON(c, 200, ToJSON(*profile));
}

errs::Error SecurityProfileController::Create(Context& c) {
  auto req = BindJSON<securityProfileRequest>(c);
  VYR_TRY(req);
  auto profile = profiles_->Create(req->input);
  VYR_TRY(profile);
  return ReplyJSON(c, 201, ToJSON(*profile));
}

errs::Error SecurityProfileController::Update(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto req = BindJSON<securityProfileRequest>(c);
  VYR_TRY(req);
  auto stored = profiles_->Get(*id);
  // Has to come before the write: a refusal returns here with the profile untouched. A failed read
  // is not returned at once but passed on as a null timestamp.
  VYR_ASSIGN_OR_RETURN(auto loaded, RefuseChangedMeanwhile(c, std::remove_cvref_t<decltype(*stored)>::Meta(), *id,
                                                           stored ? &stored->UpdatedAt : nullptr));
  auto profile = profiles_->Update(*id, req->input);
  VYR_TRY(profile);
  return ReplyJSON(c, 200, ToJSON(*profile));
}

// Through the service rather than a bare row delete: hosts name profiles by a foreign key, and
// the service answers that use with errors.security_profile.in_use instead of a storage error.
errs::Error SecurityProfileController::Delete(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  VYR_TRY(profiles_->Delete(*id));
  return ReplyNoContent(c);
}

void SecurityProfileController::Routes(const Group& api, std::shared_ptr<SecurityProfileController> self) {
  using middlewares::RequirePermission;
  using C = SecurityProfileController;
  api.Get("/security-profiles", {RequirePermission("profiles:read")}, Handle(self, &C::List));
  api.Get("/security-profiles/:id", {RequirePermission("profiles:read")}, Handle(self, &C::Get));
  api.Post("/security-profiles", {RequirePermission("profiles:write")}, Handle(self, &C::Create));
  api.Put("/security-profiles/:id", {RequirePermission("profiles:write")}, Handle(self, &C::Update));
  api.Delete("/security-profiles/:id", {RequirePermission("profiles:write")}, Handle(self, &C::Delete));
}

}  // namespace vyr::api::controllers
