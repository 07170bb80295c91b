#pragma once
// Backend pools: named groups of target servers with balancing, backend protocol, health
// check and backend options. Pools that hosts still use are not deleted; every change plans.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/publishing.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/core/services/planned.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/hosts.hpp"

namespace vyr::json {
class Writer;
}

namespace vyr::core::services {

struct MemberInput {
  std::string Name;
  std::string Address;
  std::int64_t Port = 0;
  std::int64_t Weight = 0;  // 0: 100
  bool Backup = false;
  bool Maintenance = false;
  std::int64_t MaxConn = 0;
};

struct PoolInput {
  std::string Name;
  std::string Description;
  std::string Balance;  // empty: roundrobin
  bool HealthCheck = false;
  std::string HealthCheckURI;
  std::string BackendProtocol;  // empty: http
  std::optional<bool> BackendTLSVerify;
  std::vector<MemberInput> Members;
  domain::BackendOptions Options;
};

// A pool in the list, with the number of hosts that use it.
struct PoolView {
  domain::BackendPool Pool;
  std::int64_t HostCount = 0;
};
// The pool's JSON object with the member `host_count` after its own members.
std::string ToJSON(const PoolView& view);
void WriteJSON(json::Writer& w, const PoolView& view);

class PoolService {
 public:
  PoolService(storage::repositories::BackendPoolRepository& pools, Planner& planner);

  errs::Result<std::vector<PoolView>> List();
  errs::Result<domain::BackendPool> Get(std::uint64_t id);
  // `audit`'s entry is written with the stored pool, before the plan runs.
  errs::Result<Planned<domain::BackendPool>> Create(const PoolInput& input,
                                                    const ChangeAudit<domain::BackendPool>& audit = {});
  errs::Result<Planned<domain::BackendPool>> Update(std::uint64_t id, const PoolInput& input,
                                                    const ChangeAudit<domain::BackendPool>& audit = {});
  // The planner's error after a successful deletion.
  errs::Error Delete(std::uint64_t id, const DeletionAudit& audit = {});

 private:
  errs::Error apply(domain::BackendPool& pool, const PoolInput& input);

  storage::repositories::BackendPoolRepository& pools_;
  Planner* planner_;
};

}  // namespace vyr::core::services
