#pragma once
// The two ways the services reach reconciliation: recompute every node's desired state now,
// and wake the reconciler loop now. Start-up binds them to the planner and the reconciler.

#include <cstdint>
#include <vector>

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
};

class Triggerer {
 public:
  virtual ~Triggerer() = default;
  virtual void Trigger() = 0;
};

}  // namespace vyr::core::services
