#pragma once
// What the API needs of the audit log: writing one entry per audited change, the entry list,
// one entry, and the rollback of a proxy host to an entry's before state.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/identity.hpp"
#include "internal/errs/result.hpp"

namespace vyr::core::services {
class AuditService;
}

namespace vyr::api::controllers {

class AuditLog {
 public:
  virtual ~AuditLog() = default;
  // `actor` may be null; `beforeJSON`/`afterJSON` are the values as the API writes them
  // (empty = none). A failed write is logged, never reported.
  virtual void Record(const core::domain::User* actor, std::string_view action, std::string_view entity,
                      std::uint64_t entityID, std::string beforeJSON, std::string afterJSON,
                      std::string_view clientIP) = 0;
  // Runs `change` in one transaction of the store that keeps the entries: what Record writes
  // inside it on this thread commits with the change or not at all.
  virtual errs::Error InTransaction(const std::function<errs::Error()>& change) { return change(); }
  // Newest first; empty entity and 0 match all.
  virtual errs::Result<std::vector<core::domain::AuditEntry>> List(std::string_view entity, std::uint64_t entityID,
                                                                   std::int64_t limit) = 0;
  virtual errs::Result<core::domain::AuditEntry> Get(std::uint64_t id) = 0;
  virtual errs::Error RollbackHost(std::uint64_t entryID) = 0;
};

// The audit log of the audit service.
std::shared_ptr<AuditLog> NewServiceAuditLog(std::shared_ptr<core::services::AuditService> audit);

}  // namespace vyr::api::controllers
