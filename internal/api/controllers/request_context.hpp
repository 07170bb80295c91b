#pragma once
// The context under which a request's calls to nodes run: they share one deadline counted
// from the request's arrival, so a request that calls several slow nodes in turn still ends.

#include <chrono>

#include "internal/api/router/routes.hpp"
#include "internal/lifecycle/context.hpp"

namespace vyr::api::controllers {

inline constexpr std::chrono::seconds kNodeCallDeadline{20};

inline lifecycle::Context RequestContext(const Context& c) {
  auto start = c.req.received == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now()
                                                                         : c.req.received;
  return lifecycle::Context::WithDeadline(lifecycle::Context::Background(), start + kNodeCallDeadline);
}

}  // namespace vyr::api::controllers
