/*
 * Connects the controllers' AuditLog interface to the real AuditService. Each call is forwarded
 * with its arguments and its result comes back unchanged, so the adapter adds no rules of its own.
 * Controllers depend only on the interface, and the concrete class stays hidden behind the
 * factory.
 */
#include "internal/api/controllers/audit_log.hpp"

#include <utility>

#include "internal/core/services/audit_service.hpp"

namespace vyr::api::controllers {
namespace {

class ServiceAuditLog final : public AuditLog {
 public:
  explicit ServiceAuditLog(std::shared_ptr<core::services::AuditService> audit) : audit_(std::move(audit)) {}

  void Record(const core::domain::User* actor, std::string_view action, std::string_view entity, std::uint64_t entityID,
              std::string beforeJSON, std::string afterJSON, std::string_view clientIP) override {
    // Both JSON states arrive by value and are moved on, which spares a copy of large records.
    audit_->Record(actor, action, entity, entityID, std::move(beforeJSON), std::move(afterJSON), clientIP);
  }

  errs::Error InTransaction(const std::function<errs::Error()>& change) override {
    return audit_->InTransaction(change);
  }

  errs::Result<std::vector<core::domain::AuditEntry>> List(std::string_view entity, std::uint64_t entityID,
                                                           std::int64_t limit) override {
    return audit_->List(entity, entityID, limit);
  }

  errs::Result<core::domain::AuditEntry> Get(std::uint64_t id) override { return audit_->Get(id); }

  errs::Error RollbackHost(std::uint64_t entryID) override { return audit_->RollbackHost(entryID); }

 private:
  // Shared ownership keeps the service alive as long as this adapter exists.
  std::shared_ptr<core::services::AuditService> audit_;
};

}  // namespace

std::shared_ptr<AuditLog> NewServiceAuditLog(std::shared_ptr<core::services::AuditService> audit) {
  return std::make_shared<ServiceAuditLog>(std::move(audit));
}

}  // namespace vyr::api::controllers
