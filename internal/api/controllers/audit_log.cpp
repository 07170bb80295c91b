#include "internal/api/controllers/audit_log.hpp"

#include <utility>

#include "internal/i18n/error.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/repositories/identity.hpp"

namespace vyr::api::controllers {
namespace {

class RepositoryAuditLog final : public AuditLog {
 public:
  RepositoryAuditLog(std::shared_ptr<storage::repositories::AuditRepository> repo,
                     std::shared_ptr<const logging::Logger> logger)
      : repo_(std::move(repo)), logger_(logger ? std::move(logger) : logging::Default()) {}

  void Record(const core::domain::User* actor, std::string_view action, std::string_view entity,
              std::uint64_t entityID, std::string beforeJSON, std::string afterJSON,
              std::string_view clientIP) override {
    core::domain::AuditEntry e;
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
    if (auto err = repo_->Create(e)) {
      logger_->warn("could not write audit entry",
                    {{"action", action}, {"entity", entity}, {"entity_id", static_cast<unsigned long long>(entityID)},
                     {"error", err}});
    }
  }

  errs::Result<std::vector<core::domain::AuditEntry>> List(std::string_view entity, std::uint64_t entityID,
                                                           std::int64_t limit) override {
    return repo_->FindAll(entity, entityID, limit);
  }

  errs::Result<core::domain::AuditEntry> Get(std::uint64_t id) override { return repo_->FindByID(id); }

  errs::Error RollbackHost(std::uint64_t entryID) override {
    auto entry = repo_->FindByID(entryID);
    if (!entry) return entry.error();
    if (entry->Entity != "proxy_host") return i18n::Err("errors.audit.rollback_hosts_only", "entity", entry->Entity);
    if (entry->BeforeJSON.empty()) return i18n::Err("errors.audit.no_before");
    return errs::New("proxy hosts cannot be restored without the proxy-host service");
  }

 private:
  std::shared_ptr<storage::repositories::AuditRepository> repo_;
  std::shared_ptr<const logging::Logger> logger_;
};

}  // namespace

std::shared_ptr<AuditLog> NewRepositoryAuditLog(std::shared_ptr<storage::repositories::AuditRepository> repo,
                                                std::shared_ptr<const logging::Logger> logger) {
  return std::make_shared<RepositoryAuditLog>(std::move(repo), std::move(logger));
}

}  // namespace vyr::api::controllers
