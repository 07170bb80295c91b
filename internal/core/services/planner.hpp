#pragma once
// The two ways the services reach reconciliation: recompute every node's desired state now,
// and wake the reconciler loop now. Start-up binds them to the planner and the reconciler.

#include "internal/errs/error.hpp"

namespace vyr::core::services {

class Planner {
 public:
  virtual ~Planner() = default;
  // Called after the change is stored; the error becomes the operation's error.
  virtual errs::Error Plan() = 0;
};

class Triggerer {
 public:
  virtual ~Triggerer() = default;
  virtual void Trigger() = 0;
};

}  // namespace vyr::core::services
