#pragma once
// GET /health: {"status":"ok"}, public; it checks nothing.

#include "internal/api/router/routes.hpp"

namespace vyr::api::controllers {

errs::Error Health(Context& c);

}  // namespace vyr::api::controllers
