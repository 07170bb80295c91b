/*
 * Answers the user and role routes on top of one user service, and prepares the audit entries for
 * changes to users. Each body has its own request struct and ReadBody overload, told apart by the
 * struct's type. Both kinds of update end in replyUpdated, which captures the old state, runs the
 * change it was given and replies with the result. Entries are handed to the service along with
 * the change and are not recorded here.
 */
#include "internal/api/controllers/user_controller.hpp"

#include "internal/api/controllers/binding.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/controllers/route_traits.hpp"
#include "internal/api/middlewares/auth.hpp"

namespace vyr::api::controllers {

namespace services = core::services;
using core::domain::ToJSON;

namespace {

struct createUserRequest {
  services::NewUser user;
};
errs::Error ReadBody(const json::Value& o, createUserRequest& r) {
  VYR_TRY(ReadMember(o, "username", r.user.Username));
  VYR_TRY(ReadMember(o, "email", r.user.Email));
  VYR_TRY(ReadMember(o, "password", r.user.Password));
  VYR_TRY(ReadMember(o, "first_name", r.user.FirstName));
  VYR_TRY(ReadMember(o, "last_name", r.user.LastName));
  return ReadMember(o, "roles", r.user.Roles);
}

// Differs from creation in its members: active can be changed, and the username is not read, so
// this route does not change it.
struct updateUserRequest {
  services::UserChanges changes;
};
errs::Error ReadBody(const json::Value& o, updateUserRequest& r) {
  VYR_TRY(ReadMember(o, "first_name", r.changes.FirstName));
  VYR_TRY(ReadMember(o, "last_name", r.changes.LastName));
  VYR_TRY(ReadMember(o, "email", r.changes.Email));
  VYR_TRY(ReadMember(o, "password", r.changes.Password));
  VYR_TRY(ReadMember(o, "active", r.changes.Active));
  return ReadMember(o, "roles", r.changes.Roles);
}

struct updateRolesRequest {
  std::vector<std::string> roles;
};
errs::Error ReadBody(const json::Value& o, updateRolesRequest& r) { return ReadMember(o, "roles", r.roles); }

}  // namespace

errs::Error UserController::List(Context& c) {
  auto users = users_->FindAll();
  VYR_TRY(users);
  return ReplyJSON(c, 200, RecordsJSON(*users));
}

errs::Error UserController::Get(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto user = users_->FindByID(*id);
  VYR_TRY(user);
  return ReplyJSON(c, 200, ToJSON(*user));
}

errs::Error UserController::Create(Context& c) {
  auto req = BindJSON<createUserRequest>(c);
  VYR_TRY(req);
  // The id is known only once the user is stored, so the entry gets a function that derives id and
  // JSON from the finished user. The empty argument stands for the old state, which a new user
  // does not have.
  auto user = users_->CreateUser(req->user, EntryFor<core::domain::User>(c, audit_.get(), "create", "user", {},
                                                                         [](const core::domain::User& u) {
                                                                           return EntryState{u.ID, ToJSON(u)};
                                                                         }));
  VYR_TRY(user);
  return ReplyJSON(c, 201, ToJSON(*user));
}

errs::Error UserController::Update(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto req = BindJSON<updateUserRequest>(c);
  VYR_TRY(req);
  auto stored = users_->FindByID(*id);
  // Comes before replyUpdated so that a refusal leaves the user unchanged and prepares no entry.
  VYR_ASSIGN_OR_RETURN(auto loaded, RefuseChangedMeanwhile(c, std::remove_cvref_t<decltype(*stored)>::Meta(), *id,
                                                           stored ? &stored->UpdatedAt : nullptr));
  // Capturing by reference is sound because replyUpdated calls the function before it returns and
  // does not keep it.
  return replyUpdated(c, *id, [&](const core::services::ChangeAudit<core::domain::User>& audit) {
    return users_->UpdateUser(*id, req->changes, audit);
  });
}

errs::Error UserController::UpdateRoles(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto req = BindJSON<updateRolesRequest>(c);
  VYR_TRY(req);
  return replyUpdated(c, *id, [&](const core::services::ChangeAudit<core::domain::User>& audit) {
    return users_->UpdateUserRoles(*id, req->roles, audit);
  });
}

// Holds what the two updates have in common; they differ only in the service call passed as
// change. The user must be read before change runs, or the entry would show the new state as the
// old one. If that read fails, change still runs with an empty audit, and its result decides the
// reply.
errs::Error UserController::replyUpdated(Context& c, std::uint64_t id, const Change& change) {
  auto before = users_->FindByID(id);
  core::services::ChangeAudit<core::domain::User> audit;
  if (before) {
    audit = EntryFor<core::domain::User>(c, audit_.get(), "update", "user", ToJSON(*before),
                                         [](const core::domain::User& u) {
                                           return EntryState{u.ID, ToJSON(u)};
                                         });
  }
  auto user = change(audit);
  VYR_TRY(user);
  return ReplyJSON(c, 200, ToJSON(*user));
}

errs::Error UserController::Delete(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto before = users_->FindByID(*id);
  // The JSON of the user is taken beforehand, as the row is gone afterwards. Without it the
  // deletion is still attempted, with an empty audit, so the service gives the error.
  VYR_TRY(users_->DeleteUser(*id, before ? DeletionEntry(c, audit_.get(), "user", ToJSON(*before))
                                         : core::services::DeletionAudit{}));
  return ReplyNoContent(c);
}

errs::Error UserController::ListRoles(Context& c) {
  auto roles = users_->Roles();
  VYR_TRY(roles);
  return ReplyJSON(c, 200, RecordsJSON(*roles));
}

void UserController::Routes(const Group& api, std::shared_ptr<UserController> self) {
  using middlewares::RequirePermission;
  api.Get("/users", {RequirePermission("users:read")}, Handle(self, &UserController::List));
  api.Get("/users/:id", {RequirePermission("users:read")}, Handle(self, &UserController::Get));
  // Creating and updating can both carry a password, so they run on the threads kept for hashing.
  // The roles route below reads no password and needs no such trait.
  api.Post("/users", {RequirePermission("users:write")}, Handle(self, &UserController::Create), HashesPasswords());
  api.Put("/users/:id", {RequirePermission("users:write")}, Handle(self, &UserController::Update), HashesPasswords());
  api.Put("/users/:id/roles", {RequirePermission("roles:write")}, Handle(self, &UserController::UpdateRoles));
  api.Delete("/users/:id", {RequirePermission("users:write")}, Handle(self, &UserController::Delete));
  api.Get("/roles", {RequirePermission("roles:read")}, Handle(self, &UserController::ListRoles));
}

}  // namespace vyr::api::controllers
