/*
 * Serves error profiles over HTTP, turning path ids and JSON bodies into calls of the profile
 * service. A change passes through binding, the service call and a look at the planning outcome
 * before the stored record is answered. An update also compares the version the caller loaded,
 * once before the service call and again inside its write transaction. The controller keeps no
 * state but a pointer to the service, which must outlive it.
 */
#include "internal/api/controllers/error_profile_controller.hpp"

#include "internal/api/apierr/apierr.hpp"
#include "internal/api/controllers/binding.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/core/domain/json.hpp"

namespace vyr::api::controllers {

namespace services = core::services;
using core::domain::ToJSON;

namespace {

struct errorProfileRequest {
  std::string name;
  services::ErrorPages pages;
  std::optional<std::uint64_t> copyFrom;
};
// Lies in the same unnamed namespace as its type, so argument-dependent lookup can find it from a
// template. The first member that fails ends the reading.
errs::Error ReadBody(const json::Value& o, errorProfileRequest& r) {
  VYR_TRY(ReadMember(o, "name", r.name));
  VYR_TRY(ReadMember(o, "copy_from", r.copyFrom));
  const json::Value* pages = json::Find(o, "pages");
  // Absent and null `pages` both leave the map empty, which is no error; another type than an
  // object is refused.
  if (!pages || pages->is_null()) return {};
  if (!pages->is_object()) return InvalidBody();
  for (auto it = pages->begin(); it != pages->end(); ++it) {
    // A null page is left out, whereas an empty text is kept as an entry: {"a": null, "b": ""}
    // gives a map with only "b".
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) return InvalidBody();
    r.pages[it.key()] = it.value().get<std::string>();
  }
  return {};
}

}  // namespace

errs::Error ErrorProfileController::List(Context& c) {
  auto profiles = profiles_->List();
  VYR_TRY(profiles);
  return ReplyJSON(c, 200, RecordsJSON(*profiles));
}

errs::Error ErrorProfileController::Get(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto profile = profiles_->Get(*id);
  VYR_TRY(profile);
  return ReplyJSON(c, 200, ToJSON(*profile));
}

errs::Error ErrorProfileController::Create(Context& c) {
  auto req = BindJSON<errorProfileRequest>(c);
  VYR_TRY(req);
  auto created = profiles_->Create(req->name, req->pages, req->copyFrom);
  VYR_TRY(created);
  // The service reports the plan apart from the change itself, so this error can be answered
  // although the record was created.
  VYR_TRY(apierr::Internal(created->plan));
  return ReplyJSON(c, 201, ToJSON(created->record));
}

errs::Error ErrorProfileController::Update(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto req = BindJSON<errorProfileRequest>(c);
  VYR_TRY(req);
  // A failed read is not returned here: it passes a null version, which skips the early
  // comparison, and Update then gives its own answer.
  auto stored = profiles_->Get(*id);
  // `loaded` must live until Update has returned, since it holds the write to the loaded version.
  // It catches a save that lands between the Get above and the write.
  VYR_ASSIGN_OR_RETURN(auto loaded, RefuseChangedMeanwhile(c, std::remove_cvref_t<decltype(*stored)>::Meta(), *id,
                                                           stored ? &stored->UpdatedAt : nullptr));
  auto updated = profiles_->Update(*id, req->name, req->pages);
  VYR_TRY(updated);
  VYR_TRY(apierr::Internal(updated->plan));
  return ReplyJSON(c, 200, ToJSON(updated->record));
}

errs::Error ErrorProfileController::Delete(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  VYR_TRY(profiles_->Delete(*id));
  return ReplyNoContent(c);
}

void ErrorProfileController::Routes(const Group& api, std::shared_ptr<ErrorProfileController> self) {
  using middlewares::RequirePermission;
  using C = ErrorProfileController;
  api.Get("/error-profiles", {RequirePermission("profiles:read")}, Handle(self, &C::List));
  api.Get("/error-profiles/:id", {RequirePermission("profiles:read")}, Handle(self, &C::Get));
  api.Post("/error-profiles", {RequirePermission("profiles:write")}, Handle(self, &C::Create));
  api.Put("/error-profiles/:id", {RequirePermission("profiles:write")}, Handle(self, &C::Update));
  api.Delete("/error-profiles/:id", {RequirePermission("profiles:write")}, Handle(self, &C::Delete));
}

}  // namespace vyr::api::controllers
