#pragma once
// What a node's cycle records about the node itself: the status rules after a probe that
// answered and after one that did not, and the logger that names the node on every line.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/errs/error.hpp"
#include "internal/logging/logger.hpp"

namespace vyr::core::reconcile {

// A logger whose every line carries the same leading attributes (node, kind, ...).
class NodeLogger {
 public:
  NodeLogger(std::shared_ptr<const logging::Logger> logger, std::vector<logging::Attr> attrs)
      : logger_(std::move(logger)), attrs_(std::move(attrs)) {}

  void log(logging::Level level, std::string_view msg, logging::Attrs extra = {}) const;
  void info(std::string_view msg, logging::Attrs extra = {}) const { log(logging::Level::Info, msg, extra); }
  void warn(std::string_view msg, logging::Attrs extra = {}) const { log(logging::Level::Warn, msg, extra); }
  void error(std::string_view msg, logging::Attrs extra = {}) const { log(logging::Level::Error, msg, extra); }

 private:
  std::shared_ptr<const logging::Logger> logger_;
  std::vector<logging::Attr> attrs_;
};

// The node answered: last seen now, last error cleared; DEGRADED with the hint as last error
// when `degraded`, else HEALTHY when nothing is outstanding and SYNC_PENDING otherwise.
void NodeReachable(domain::NodeBase& node, std::int64_t outstanding, bool degraded, std::string_view hint,
                   domain::Time now);

// The node did not answer: UNREACHABLE with the error's stored form; last seen stays. True
// when the node was not unreachable before, i.e. an outage begins.
bool NodeUnreachable(domain::NodeBase& node, const errs::Error& err);

}  // namespace vyr::core::reconcile
