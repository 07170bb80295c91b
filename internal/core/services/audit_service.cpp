/*
 * Writes audit entries, reads them back, and returns a proxy host to the state an entry recorded
 * before its change. Record builds the entry and inserts it in a nested transaction, so a caller
 * that changes data inside InTransaction gets change and entry committed together. RollbackHost
 * loads an entry, turns its before state into host input and sends that through the proxy host
 * service, handing it InTransaction and Record as callbacks for the rollback's own entry.
 */
#include "internal/core/services/audit_service.hpp"

#include "internal/core/domain/json.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/lifecycle/kill_point.hpp"
#include "internal/logging/logger.hpp"

namespace vyr::core::services {

AuditService::AuditService(storage::Database db, storage::repositories::AuditRepository& audits,
                           ProxyHostService& hosts, std::shared_ptr<const logging::Logger> logger)
    : db_(std::move(db)), audits_(audits), hosts_(&hosts), logger_(logger ? std::move(logger) : logging::Default()) {}

errs::Error AuditService::InTransaction(const std::function<errs::Error()>& change) { return db_.Transaction(change); }

void AuditService::Record(const domain::User* actor, std::string_view action, std::string_view entity,
                          std::uint64_t entityID, std::string beforeJSON, std::string afterJSON,
                          std::string_view clientIP) {
  domain::AuditEntry e;
  if (actor) {
    e.UserID = actor->ID;
    e.Username = actor->Username;
  }
  e.Action = action;
  e.Entity = entity;
  e.EntityID = entityID;
  e.BeforeJSON = std::move(beforeJSON);
  e.AfterJSON = std::move(afterJSON);
  e.IP = clientIP;
  // The point's name is built from action and entity, for example
  // "audit:entry:rollback:proxy_host". It is reached before the insert, while a change made inside
  // InTransaction is still uncommitted.
  lifecycle::KillPoint("audit:entry:" + e.Action + ":" + e.Entity);
  // A savepoint inside the change's transaction: a failed insert leaves the change as it is.
  if (auto err = db_.Transaction([&] { return audits_.Create(e); }); !err.ok()) {
    logger_->warn("could not write audit entry", {{"action", action},
                                                  {"entity", entity},
                                                  {"entity_id", static_cast<unsigned long long>(entityID)},
                                                  {"error", err}});
  }
}

errs::Result<std::vector<domain::AuditEntry>> AuditService::List(std::string_view entity, std::uint64_t entityID,
                                                                 std::int64_t limit) {
  return audits_.FindAll(entity, entityID, limit);
}

errs::Result<domain::AuditEntry> AuditService::Get(std::uint64_t id) { return audits_.FindByID(id); }

errs::Error AuditService::RollbackHost(std::uint64_t entryID) {
  auto entry = audits_.FindByID(entryID);
  VYR_TRY(entry);
  if (entry->Entity != "proxy_host") return Invalid("errors.audit.rollback_hosts_only", "entity", entry->Entity);
  if (entry->BeforeJSON.empty()) return Invalid("errors.audit.no_before");
  domain::ProxyHost before;
  if (!domain::FromJSONText(entry->BeforeJSON, before).ok()) return Invalid("errors.audit.before_unreadable");

  const ProxyHostInput input = InputOf(before);
  const ChangeAudit<domain::ProxyHost> audit{
      [this](const std::function<errs::Error()>& change) { return InTransaction(change); },
      [&](const domain::ProxyHost& host) {
        // The before state of a rollback is the whole audit entry, not a host. It is filed under
        // the entry's EntityID, so when the host is created anew under another id, the rollback is
        // still listed under the old one.
        Record(nullptr, "rollback", entry->Entity, entry->EntityID, domain::ToJSON(*entry), domain::ToJSON(host), "");
      }};
  auto existing = hosts_->Get(before.ID);
  // A placeholder: the two branches that go on overwrite it, and the third returns.
  errs::Result<Planned<domain::ProxyHost>> restored = errs::New("unset");
  if (existing) {
    restored = hosts_->Update(before.ID, input, audit);
  } else if (errs::Is(existing.error(), storage::ErrNotFound())) {
    restored = hosts_->Create(input, audit);
  } else {
    return existing.error();
  }
  VYR_TRY(restored);
  return restored->plan;
}

}  // namespace vyr::core::services
