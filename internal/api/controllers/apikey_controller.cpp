/*
 * Lists, issues and revokes API keys through APIKeyService, with audit details handed along for
 * the two changes. Creation checks the name and the expiry range first, turns the number of days
 * into a point in time, and then calls the service. The service calls receive the audit data as
 * arguments, so the handlers write no entry themselves. The clock can be replaced, which makes
 * expiries predictable.
 */
#include "internal/api/controllers/apikey_controller.hpp"

#include <ctime>

#include "internal/api/apierr/apierr.hpp"
#include "internal/api/controllers/binding.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/json/writer.hpp"

namespace vyr::api::controllers {

using core::domain::Time;
using core::domain::ToJSON;

namespace {

// A hundred years: later expiries would only overflow the calendar arithmetic.
constexpr std::int64_t kMaxKeyDays = 36500;

struct createKeyRequest {
  std::string name, scope;
  std::int64_t expires_in_days = 0;
};
errs::Error ReadBody(const json::Value& o, createKeyRequest& r) {
  VYR_TRY(ReadMember(o, "name", r.name));
  VYR_TRY(ReadMember(o, "scope", r.scope));
  return ReadMember(o, "expires_in_days", r.expires_in_days);
}

}  // namespace

Time AddDays(Time from, long long days) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(from);
  // The cast truncates towards zero, which rounds up before the epoch. For -0.5 s it gives 0, so
  // stepping back to -1 s leaves a fraction of 0.5 instead of a negative one.
  if (secs > from) secs -= std::chrono::seconds(1);
  auto fraction = from - secs;
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  ::localtime_r(&t, &local);
  // The day may run past the month's end, as mktime normalises it: 31 January plus 1 becomes day
  // 32, then 1 February.
  local.tm_mday += static_cast<int>(days);
  // Lets mktime work out daylight saving for the new date. Keeping the start date's flag could
  // shift the clock time by an hour.
  local.tm_isdst = -1;
  std::time_t moved = std::mktime(&local);
  return std::chrono::system_clock::from_time_t(moved) + fraction;
}

APIKeyController::APIKeyController(core::services::APIKeyService& keys, std::shared_ptr<AuditLog> audit, Clock now)
    : keys_(&keys), audit_(std::move(audit)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

errs::Error APIKeyController::List(Context& c) {
  auto keys = keys_->FindAll();
  VYR_TRY(keys);
  return ReplyJSON(c, 200, RecordsJSON(*keys));
}

errs::Error APIKeyController::Create(Context& c) {
  auto req = BindJSON<createKeyRequest>(c);
  VYR_TRY(req);
  if (req->name.empty()) return apierr::New(400, "errors.apikey.name_required");
  // Must precede AddDays, which narrows the count to int. 36500 passes and 36501 gets 422.
  if (req->expires_in_days > kMaxKeyDays) return apierr::New(422, "errors.apikey.expiry_range", "max", kMaxKeyDays);
  std::optional<Time> expires;
  // With 0 days, expires stays empty and the service gets no expiry.
  if (req->expires_in_days > 0) expires = AddDays(now_(), req->expires_in_days);
  auto issued = keys_->Create(req->name, middlewares::CurrentUser(c)->ID, req->scope, expires,
                              EntryFor<core::services::IssuedAPIKey>(c, audit_.get(), "create", "apikey", {},
                                                                     [](const core::services::IssuedAPIKey& k) {
                                                                       // The audited state is built from Record alone,
                                                                       // leaving out the issued Key that the reply shows.
                                                                       return EntryState{k.Record.ID, ToJSON(k.Record)};
                                                                     }));
  VYR_TRY(issued);
  json::Writer w;
  w.beginObject().member("key", issued->Key).key("api_key");
  core::domain::WriteJSON(w, issued->Record);
  w.endObject();
  return ReplyJSON(c, 201, w.take());
}

errs::Error APIKeyController::Revoke(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  // Read before revoking, while the old state can still be recorded. If the lookup fails, Revoke
  // still runs with an empty audit and its result decides the answer.
  auto before = keys_->FindByID(*id);
  VYR_TRY(keys_->Revoke(*id, before ? DeletionEntry(c, audit_.get(), "apikey", ToJSON(*before))
                                    : core::services::DeletionAudit{}));
  return ReplyNoContent(c);
}

void APIKeyController::Routes(const Group& api, std::shared_ptr<APIKeyController> self) {
  Group keys = api.group("/apikeys");
  keys.Use(middlewares::RequirePermission("apikeys:manage"));
  keys.Get("", {}, Handle(self, &APIKeyController::List));
  keys.Post("", {}, Handle(self, &APIKeyController::Create));
  keys.Delete("/:id", {}, Handle(self, &APIKeyController::Revoke));
}

}  // namespace vyr::api::controllers
