/*
 * Applies the status rules after a probe and writes log lines that carry a node's fixed
 * attributes.
 */
#include "internal/core/reconcile/node_status.hpp"

#include "internal/i18n/error.hpp"

namespace vyr::core::reconcile {

void NodeLogger::log(logging::Level level, std::string_view msg, logging::Attrs extra) const {
  // A missing logger is allowed and drops the line; a disabled level returns before the attributes
  // are copied.
  if (!logger_ || !logger_->enabled(level)) return;
  std::vector<logging::Attr> all = attrs_;
  all.insert(all.end(), extra.begin(), extra.end());
  logger_->log(level, msg, all);
}

void NodeReachable(domain::NodeBase& node, std::int64_t outstanding, bool degraded, std::string_view hint,
                   domain::Time now) {
  node.LastSeen = now;
  node.LastError.clear();
  if (degraded) {
    node.Status = domain::kStatusDegraded;
    node.LastError = hint;
  } else {
    // Reached only when not degraded, so a degraded node hides its outstanding count.
    node.Status = outstanding == 0 ? domain::kStatusHealthy : domain::kStatusSyncPending;
  }
}

bool NodeUnreachable(domain::NodeBase& node, const errs::Error& err) {
  // Must be read before the status is overwritten, or no outage would ever be reported as new.
  const bool begins = node.Status != domain::kStatusUnreachable;
  node.Status = domain::kStatusUnreachable;
  node.LastError = i18n::Store(err);
  return begins;
}

}  // namespace vyr::core::reconcile
