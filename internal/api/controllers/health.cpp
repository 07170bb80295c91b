/*
 * Replies with a constant body, built from neither the request nor state.
 */
#include "internal/api/controllers/health.hpp"

#include "internal/api/controllers/conventions.hpp"

namespace vyr::api::controllers {

errs::Error Health(Context& c) { return ReplyJSON(c, 200, R"({"status":"ok"})"); }

}  // namespace vyr::api::controllers
