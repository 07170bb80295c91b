/*
 * Answers the site routes and supplies the audit log with the state of a site around each change.
 * Create and Update bind their body through bindSite, which fills in failover defaults, and then
 * hand it to the site service. Update and Delete read the site before changing it, since the old
 * state cannot be read afterwards, and pass the prepared entry into the service call. Create
 * records its entry itself, because it makes two service calls that share one entry.
 */
#include "internal/api/controllers/site_controller.hpp"

#include <optional>

#include "internal/api/controllers/binding.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/core/services/view_json.hpp"

namespace vyr::api::controllers {

namespace services = core::services;
using core::domain::ToJSON;

namespace {

constexpr std::int64_t kDefaultThresholdSeconds = 30;
constexpr std::int64_t kDefaultGraceSeconds = 300;

struct siteRequest {
  std::string name;
  std::string description;
  services::SiteFailover failover;
};
errs::Error ReadBody(const json::Value& o, siteRequest& r) {
  VYR_TRY(ReadMember(o, "name", r.name));
  VYR_TRY(ReadMember(o, "description", r.description));
  VYR_TRY(ReadMember(o, "failover_mode", r.failover.Mode));
  VYR_TRY(ReadMember(o, "failover_threshold_seconds", r.failover.ThresholdSeconds));
  VYR_TRY(ReadMember(o, "grace_period_seconds", r.failover.GracePeriodSeconds));
  return ReadMember(o, "emergency_site_id", r.failover.EmergencySiteID);
}

// Runs for create and update alike, so an update with an empty mode sets active_active and does
// not keep the stored mode. Zero counts as not given: a threshold of 0 becomes 30, while 45 stays
// 45. Only 0 is replaced, so a negative number reaches the service as sent.
errs::Result<siteRequest> bindSite(const Context& c) {
  VYR_ASSIGN_OR_RETURN(auto req, BindJSON<siteRequest>(c));
  auto& f = req.failover;
  if (f.Mode.empty()) f.Mode = services::kFailoverActiveActive;
  if (f.ThresholdSeconds == 0) f.ThresholdSeconds = kDefaultThresholdSeconds;
  if (f.GracePeriodSeconds == 0) f.GracePeriodSeconds = kDefaultGraceSeconds;
  return req;
}

}  // namespace

std::string ToJSON(const services::SiteView& view) {
  return services::RecordWith(view.Site, [&](json::Writer& w) {
    w.member("proxy_node_count", view.ProxyNodeCount).member("dns_node_count", view.DNSNodeCount);
  });
}

errs::Error SiteController::List(Context& c) {
  auto sites = sites_->List();
  VYR_TRY(sites);
  json::Writer w;
  w.beginArray();
  // Each view is already finished JSON, so it goes in raw; written as a string it would be quoted
  // and escaped.
  for (const auto& v : *sites) w.raw(ToJSON(v));
  w.endArray();
  return ReplyJSON(c, 200, w.take());
}

errs::Error SiteController::Get(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto site = sites_->Get(*id);
  VYR_TRY(site);
  return ReplyJSON(c, 200, ToJSON(*site));
}

errs::Error SiteController::Create(Context& c) {
  auto req = bindSite(c);
  VYR_TRY(req);
  // The failover members are checked against the stored site; when they are refused the
  // site stays stored with the service's own defaults, and so does its entry.
  std::optional<errs::Result<core::domain::Site>> updated;
  std::string body;
  auto store = [&]() -> errs::Error {
    auto created = sites_->Create(req->name, req->description);
    VYR_TRY(created);
    // The result is kept and not returned here: an error from this lambda would count as a failed
    // store, although the site itself was created.
    updated = sites_->Update(created->ID, created->Name, created->Description, req->failover);
    auto site = sites_->Get(created->ID);
    // Prefers the site as read back; if that read fails, the body falls back to the updated site,
    // or to the created one when the failover members were refused.
    body = ToJSON(site ? *site : (updated->ok() ? **updated : *created));
    Record(c, audit_.get(), "create", "site", created->ID, {}, body);
    return {};
  };
  VYR_TRY(audit_ ? AuditTransaction(*audit_, "create", "site")(store) : store());
  // Reached only when store succeeded, so updated holds a result by now. Refused failover members
  // are reported here, after the site and its entry are stored.
  VYR_TRY(*updated);
  return ReplyJSON(c, 201, std::move(body));
}

errs::Error SiteController::Update(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto req = bindSite(c);
  VYR_TRY(req);
  auto before = sites_->Get(*id);
  VYR_ASSIGN_OR_RETURN(auto loaded, RefuseChangedMeanwhile(c, std::remove_cvref_t<decltype(*before)>::Meta(), *id,
                                                           before ? &before->UpdatedAt : nullptr));
  core::services::ChangeAudit<core::domain::Site> audit;
  // When the site could not be read there is no old state to log; the audit stays empty and the
  // service's own update decides the answer.
  if (before) {
    audit = EntryFor<core::domain::Site>(c, audit_.get(), "update", "site", ToJSON(*before),
                                         [](const core::domain::Site& s) {
                                           return EntryState{s.ID, ToJSON(s)};
                                         });
  }
  auto site = sites_->Update(*id, req->name, req->description, req->failover, audit);
  VYR_TRY(site);
  return ReplyJSON(c, 200, ToJSON(*site));
}

errs::Error SiteController::Delete(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto before = sites_->Get(*id);
  VYR_TRY(sites_->Delete(*id, before ? DeletionEntry(c, audit_.get(), "site", ToJSON(*before))
                                     : core::services::DeletionAudit{}));
  return ReplyNoContent(c);
}

void SiteController::Routes(const Group& api, std::shared_ptr<SiteController> self) {
  using middlewares::RequirePermission;
  api.Get("/sites", {RequirePermission("sites:read")}, Handle(self, &SiteController::List));
  api.Get("/sites/:id", {RequirePermission("sites:read")}, Handle(self, &SiteController::Get));
  api.Post("/sites", {RequirePermission("sites:write")}, Handle(self, &SiteController::Create));
  api.Put("/sites/:id", {RequirePermission("sites:write")}, Handle(self, &SiteController::Update));
  api.Delete("/sites/:id", {RequirePermission("sites:write")}, Handle(self, &SiteController::Delete));
}

}  // namespace vyr::api::controllers
