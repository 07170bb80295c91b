#pragma once
// The context under which a request's calls to nodes run. Requests carry no deadline of their
// own; the drivers' time-outs bound every node call.

#include "internal/api/router/routes.hpp"
#include "internal/lifecycle/context.hpp"

namespace vyr::api::controllers {

inline lifecycle::Context RequestContext(const Context&) { return lifecycle::Context::Background(); }

}  // namespace vyr::api::controllers
