/*
 * Exposes certificates, ACME accounts and DNS-provider credentials over one shared pattern per
 * kind of record. Changing handlers parse the id, bind the body, read the stored state for the
 * audit entry, and pass input and entry maker together to the matching service, so the entry
 * belongs to the change itself. Updates also compare the updated_at the client loaded with the
 * stored one before they change anything. Ordering and renewing only start work and answer 202
 * without a body.
 */
#include "internal/api/controllers/cert_controller.hpp"

#include "internal/api/apierr/apierr.hpp"
#include "internal/api/controllers/binding.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/core/domain/json.hpp"
#include "internal/json/fields.hpp"
#include "internal/json/writer.hpp"

namespace vyr::api::controllers {

namespace services = core::services;
using core::domain::ToJSON;
using services::ToJSON;

namespace {

// Wrapping the service's input in a local type lets BindJSON find the ReadBody below by
// argument-dependent lookup, which searches the namespace of the request type. The account and
// provider requests do the same.
struct certRequest {
  services::CertInput input;
};
errs::Error ReadBody(const json::Value& o, certRequest& r) { return json::Decode(o, r.input); }

struct uploadRequest {
  std::string name;
  std::string certPEM;
  std::string keyPEM;
};
// The pointer argument is never read; its type only selects this overload. The table is static, so
// it is built on the first call and shared by later ones.
const json::Fields& FieldsOf(const uploadRequest*) {
  static const json::Fields f = json::Describe<uploadRequest>("uploadRequest")
                                    .field<&uploadRequest::name>("name")
                                    .field<&uploadRequest::certPEM>("cert_pem")
                                    .field<&uploadRequest::keyPEM>("key_pem")
                                    .done();
  return f;
}
errs::Error ReadBody(const json::Value& o, uploadRequest& r) { return json::Decode(o, r); }

struct accountRequest {
  services::ACMEAccountInput input;
};
errs::Error ReadBody(const json::Value& o, accountRequest& r) { return json::Decode(o, r.input); }

struct providerRequest {
  services::DNSProviderInput input;
};
errs::Error ReadBody(const json::Value& o, providerRequest& r) { return json::Decode(o, r.input); }

// Each element is already encoded by ToJSON, hence raw(): writing it as a string would quote it a
// second time. An empty list gives [] and not null.
template <typename T>
std::string ListJSON(const std::vector<T>& views) {
  json::Writer w;
  w.beginArray();
  for (const auto& v : views) w.raw(ToJSON(v));
  w.endArray();
  return w.take();
}

// A full order queue answers 429 with the time to wait; anything else as any service error.
errs::Error MapOrderError(Context& c, const errs::Error& err) {
  if (const auto* full = services::AsOrderQueueFull(err)) {
    // HTTP reads a bare number in Retry-After as seconds, and count() is written without
    // conversion, so RetryAfter must stay a duration in seconds.
    c.resp.set("Retry-After", std::to_string(full->RetryAfter.count()));
    return apierr::New(429, "errors.cert.order_queue_full");
  }
  // Success passes through here too: Order and Renew wrap their call in this function whether or
  // not it failed, and an ok error simply lets them go on to Accepted.
  return err;
}

errs::Error Accepted(Context& c) {
  c.resp.status = 202;
  c.resp.body.clear();
  return {};
}

// Entry states for created records. The id is taken from the result because no id exists before
// the service has stored the record; updates use the id from the path instead.
EntryState CertificateState(const services::CertView& v) { return {v.Certificate.ID, ToJSON(v)}; }
EntryState ProviderState(const services::DNSProviderView& v) { return {v.Credential.ID, ToJSON(v)}; }
EntryState AccountState(const core::domain::ACMEAccount& a) { return {a.ID, ToJSON(a)}; }

}  // namespace

errs::Error CertController::List(Context& c) {
  auto views = certs_->List();
  VYR_TRY(views);
  return ReplyJSON(c, 200, ListJSON(*views));
}

errs::Error CertController::Get(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto view = certs_->Get(*id);
  VYR_TRY(view);
  return ReplyJSON(c, 200, ToJSON(*view));
}

errs::Error CertController::Create(Context& c) {
  auto req = BindJSON<certRequest>(c);
  VYR_TRY(req);
  // The before image is empty, as there was no record yet. The entry maker goes into the service
  // call, because an entry recorded after it returned could be lost while the certificate stays.
  auto created = certs_->Create(req->input, EntryFor<services::CertView>(c, audit_.get(), "create", "certificate", {},
                                                                         CertificateState));
  // Creating can meet a full order queue as well, so the error takes the same mapping as in Order
  // and Renew.
  if (!created.ok()) return MapOrderError(c, created.error());
  return ReplyJSON(c, 201, ToJSON(*created));
}

errs::Error CertController::Update(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto req = BindJSON<certRequest>(c);
  VYR_TRY(req);
  // A failed read is not returned at once. The version check then gets a null time, the audit
  // stays empty, and the error the client sees comes from Update below.
  auto before = certs_->Get(*id);
  // A client that sends an outdated updated_at is stopped here with 409. The name loaded is not
  // used again, but the value lives until the handler returns and so spans the Update call; keep
  // it a named local placed before that call.
  VYR_ASSIGN_OR_RETURN(auto loaded,
                       RefuseChangedMeanwhile(c, std::remove_cvref_t<decltype(before->Certificate)>::Meta(), *id,
                                              before ? &before->Certificate.UpdatedAt : nullptr));
  // Left empty when the old state could not be read, so no entry is offered that lacks its before
  // image.
  services::ChangeAudit<services::CertView> audit;
  if (before.ok()) {
    // The before image is encoded now, ahead of the change. The lambda copies the id, so it does
    // not depend on the local Result.
    audit = EntryFor<services::CertView>(c, audit_.get(), "update", "certificate", ToJSON(*before),
                                         [id = *id](const services::CertView& v) {
                                           return EntryState{id, ToJSON(v)};
                                         });
  }
  auto updated = certs_->Update(*id, req->input, audit);
  VYR_TRY(updated);
  return ReplyJSON(c, 200, ToJSON(*updated));
}

errs::Error CertController::Delete(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto before = certs_->Get(*id);
  // The last state has to be read before the delete, since afterwards there is nothing left to
  // show. If that read fails, the delete is still tried without an entry and its own error decides
  // the answer.
  VYR_TRY(certs_->Delete(*id, before.ok() ? DeletionEntry(c, audit_.get(), "certificate", ToJSON(*before))
                                          : services::DeletionAudit{}));
  return ReplyNoContent(c);
}

errs::Error CertController::Order(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  // A full queue leaves here as 429 with Retry-After; other failures keep the service's error.
  VYR_TRY(MapOrderError(c, certs_->Order(*id)));
  return Accepted(c);
}

errs::Error CertController::Renew(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  VYR_TRY(MapOrderError(c, certs_->Renew(*id)));
  return Accepted(c);
}

errs::Error CertController::Upload(Context& c) {
  auto req = BindJSON<uploadRequest>(c);
  VYR_TRY(req);
  // An upload is audited as "create" on "certificate", the same as Create, so both ways of adding
  // a certificate appear under one action in the log.
  auto created = certs_->Upload(req->name, req->certPEM, req->keyPEM,
                                EntryFor<services::CertView>(c, audit_.get(), "create", "certificate", {},
                                                             CertificateState));
  VYR_TRY(created);
  return ReplyJSON(c, 201, ToJSON(*created));
}

errs::Error CertController::ListAccounts(Context& c) {
  auto views = accounts_->List();
  VYR_TRY(views);
  return ReplyJSON(c, 200, ListJSON(*views));
}

errs::Error CertController::CreateAccount(Context& c) {
  auto req = BindJSON<accountRequest>(c);
  VYR_TRY(req);
  auto created = accounts_->Create(req->input, EntryFor<core::domain::ACMEAccount>(c, audit_.get(), "create",
                                                                                   "acme_account", {}, AccountState));
  VYR_TRY(created);
  return ReplyJSON(c, 201, ToJSON(*created));
}

errs::Error CertController::UpdateAccount(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto req = BindJSON<accountRequest>(c);
  VYR_TRY(req);
  auto before = accounts_->Get(*id);
  // Here the record is the result itself, not a member of a view. decltype(*before) is therefore a
  // reference and Meta() can be named only after remove_cvref_t. The expression is not evaluated,
  // so it does no harm when before holds an error.
  VYR_ASSIGN_OR_RETURN(auto loaded, RefuseChangedMeanwhile(c, std::remove_cvref_t<decltype(*before)>::Meta(), *id,
                                                           before ? &before->UpdatedAt : nullptr));
  services::ChangeAudit<core::domain::ACMEAccount> audit;
  if (before.ok()) {
    audit = EntryFor<core::domain::ACMEAccount>(c, audit_.get(), "update", "acme_account", ToJSON(*before),
                                                [id = *id](const core::domain::ACMEAccount& a) {
                                                  return EntryState{id, ToJSON(a)};
                                                });
  }
  auto updated = accounts_->Update(*id, req->input, audit);
  VYR_TRY(updated);
  return ReplyJSON(c, 200, ToJSON(*updated));
}

errs::Error CertController::DeleteAccount(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto before = accounts_->Get(*id);
  // As for certificates, a failed read of the old state drops the entry but not the attempt to
  // delete.
  VYR_TRY(accounts_->Delete(*id, before.ok() ? DeletionEntry(c, audit_.get(), "acme_account", ToJSON(*before))
                                             : services::DeletionAudit{}));
  return ReplyNoContent(c);
}

errs::Error CertController::ListProvider(Context& c) {
  auto views = providers_->List();
  VYR_TRY(views);
  return ReplyJSON(c, 200, ListJSON(*views));
}

errs::Error CertController::ProviderCatalog(Context& c) {
  // The catalogue comes from a free function and not from the stored credentials, so there is no
  // error to pass on.
  return ReplyJSON(c, 200, ToJSON(services::ProviderCatalog()));
}

errs::Error CertController::CreateProvider(Context& c) {
  auto req = BindJSON<providerRequest>(c);
  VYR_TRY(req);
  auto created = providers_->Create(req->input, EntryFor<services::DNSProviderView>(c, audit_.get(), "create",
                                                                                    "dns_provider", {}, ProviderState));
  VYR_TRY(created);
  return ReplyJSON(c, 201, ToJSON(*created));
}

errs::Error CertController::UpdateProvider(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto req = BindJSON<providerRequest>(c);
  VYR_TRY(req);
  auto before = providers_->Get(*id);
  // The time compared is that of the credential inside the view, and the table description comes
  // from the same member; the two must stay a pair.
  VYR_ASSIGN_OR_RETURN(auto loaded, RefuseChangedMeanwhile(c, std::remove_cvref_t<decltype(before->Credential)>::Meta(),
                                                           *id, before ? &before->Credential.UpdatedAt : nullptr));
  services::ChangeAudit<services::DNSProviderView> audit;
  // As with certificates, an unknown id falls through to Update, which reports it.
  if (before.ok()) {
    audit = EntryFor<services::DNSProviderView>(c, audit_.get(), "update", "dns_provider", ToJSON(*before),
                                                [id = *id](const services::DNSProviderView& v) {
                                                  return EntryState{id, ToJSON(v)};
                                                });
  }
  auto updated = providers_->Update(*id, req->input, audit);
  VYR_TRY(updated);
  return ReplyJSON(c, 200, ToJSON(*updated));
}

errs::Error CertController::DeleteProvider(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  auto before = providers_->Get(*id);
  VYR_TRY(providers_->Delete(*id, before.ok() ? DeletionEntry(c, audit_.get(), "dns_provider", ToJSON(*before))
                                              : services::DeletionAudit{}));
  return ReplyNoContent(c);
}

void CertController::Routes(const Group& api, std::shared_ptr<CertController> self) {
  using middlewares::RequirePermission;
  // Both guards are built once and shared by all routes below. Starting an order or a renewal
  // needs the write permission, although it sends no body.
  const auto read = RequirePermission("certs:read");
  const auto write = RequirePermission("certs:write");
  api.Get("/certificates", {read}, Handle(self, &CertController::List));
  api.Post("/certificates/upload", {write}, Handle(self, &CertController::Upload));
  api.Get("/certificates/:id", {read}, Handle(self, &CertController::Get));
  api.Post("/certificates", {write}, Handle(self, &CertController::Create));
  api.Put("/certificates/:id", {write}, Handle(self, &CertController::Update));
  api.Delete("/certificates/:id", {write}, Handle(self, &CertController::Delete));
  api.Post("/certificates/:id/order", {write}, Handle(self, &CertController::Order));
  api.Post("/certificates/:id/renew", {write}, Handle(self, &CertController::Renew));
  api.Get("/acme-accounts", {read}, Handle(self, &CertController::ListAccounts));
  api.Post("/acme-accounts", {write}, Handle(self, &CertController::CreateAccount));
  api.Put("/acme-accounts/:id", {write}, Handle(self, &CertController::UpdateAccount));
  api.Delete("/acme-accounts/:id", {write}, Handle(self, &CertController::DeleteAccount));
  api.Get("/dns-providers", {read}, Handle(self, &CertController::ListProvider));
  // No GET route exists for a single provider, so "catalog" cannot be mistaken for an id here.
  api.Get("/dns-providers/catalog", {read}, Handle(self, &CertController::ProviderCatalog));
  api.Post("/dns-providers", {write}, Handle(self, &CertController::CreateProvider));
  api.Put("/dns-providers/:id", {write}, Handle(self, &CertController::UpdateProvider));
  api.Delete("/dns-providers/:id", {write}, Handle(self, &CertController::DeleteProvider));
}

}  // namespace vyr::api::controllers
