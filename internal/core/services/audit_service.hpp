#pragma once
// The audit log: one entry per change made through the API, with the states before and
// after as JSON text, and the rollback of a proxy host to the state before an entry.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/identity.hpp"
#include "internal/core/services/proxy_host_service.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"
#include "internal/storage/repositories/identity.hpp"

namespace vyr::logging {
class Logger;
}

namespace vyr::core::services {

class AuditService {
 public:
  // `db` holds the audit table and the audited records; `logger` null: the process-wide logger.
  AuditService(storage::Database db, storage::repositories::AuditRepository& audits, ProxyHostService& hosts,
               std::shared_ptr<const logging::Logger> logger = nullptr);

  // One entry; `actor` may be null, the states are the values' JSON as the API writes them
  // (empty: none). Inside InTransaction it commits with the change. A failed write is logged
  // as a warning and not reported: the audited change stands.
  void Record(const domain::User* actor, std::string_view action, std::string_view entity, std::uint64_t entityID,
              std::string beforeJSON, std::string afterJSON, std::string_view clientIP);

  // Runs `change` in one write transaction: the entries Record writes meanwhile on this thread
  // commit with the change or not at all.
  errs::Error InTransaction(const std::function<errs::Error()>& change);

  // Newest first; empty entity and 0 match all; limit 0 or below: 200.
  errs::Result<std::vector<domain::AuditEntry>> List(std::string_view entity, std::uint64_t entityID,
                                                     std::int64_t limit);
  errs::Result<domain::AuditEntry> Get(std::uint64_t id);

  // Restores the proxy host of the entry's before state: updated when it still exists,
  // created anew (new id) when it is gone. The host passes the full host check; a refusal
  // is returned and no "rollback" entry is written; the entry commits with the restored host,
  // so a plan that fails afterwards is returned with the entry already written.
  errs::Error RollbackHost(std::uint64_t entryID);

 private:
  storage::Database db_;
  storage::repositories::AuditRepository& audits_;
  ProxyHostService* hosts_;
  std::shared_ptr<const logging::Logger> logger_;
};

}  // namespace vyr::core::services
