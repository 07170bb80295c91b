#pragma once
// The services' port to reconciliation, in two ways: recompute every node's desired state now,
// and wake the reconciler loop now. Start-up binds them to the planner and the reconciler.

#include <cstdint>
#include <vector>

#include "internal/core/domain/publishing.hpp"
#include "internal/errs/error.hpp"

namespace vyr::core::services {

class Planner {
 public:
  virtual ~Planner() = default;
  // Called after the change is stored; the error becomes the operation's error.
  virtual errs::Error Plan() = 0;
  // Called after a change that touched these proxy hosts and nothing else (created, updated or
  // deleted): stores exactly what Plan() would, computed from what the change can affect.
  virtual errs::Error PlanHosts(const std::vector<std::uint64_t>& hostIDs) {
    (void)hostIDs;
    return Plan();
  }
  // As PlanHosts for one host just created or updated, as the caller read it back after the
  // write: the planner may take this record instead of reading the host once more.
  virtual errs::Error PlanStoredHost(const domain::ProxyHost& host) { return PlanHosts({host.ID}); }
  // Called after a change of records other than hosts (a pool, an IP group, a certificate, a
  // proxy node added): stores exactly what Plan() would, computed from what changed.
  virtual errs::Error PlanChanges() { return Plan(); }
};

class Triggerer {
 public:
  virtual ~Triggerer() = default;
  virtual void Trigger() = 0;
};

}  // namespace vyr::core::services
