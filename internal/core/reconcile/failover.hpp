#pragma once
// Site failover: decides per proxy node whether its addresses belong in DNS. A node that stays
// unreachable past its site's threshold while the site's DNS nodes still answer is stamped as
// failed over; the planner then leaves it out of the records. A node that answers again goes
// back after the site's grace period. Every decision is written as an event.

#include "internal/errs/result.hpp"

namespace vyr::lifecycle {
class Context;
}

namespace vyr::core::reconcile {

// What the reconciler loop runs after every cycle; true when something changed that the
// planner must see.
class FailoverEvaluator {
 public:
  virtual ~FailoverEvaluator() = default;
  virtual errs::Result<bool> Evaluate(const lifecycle::Context& ctx) = 0;
};

}  // namespace vyr::core::reconcile
