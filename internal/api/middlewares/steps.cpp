/*
 * Both steps act around next(): one turns whatever it throws into a returned errs::Error, the
 * other writes its headers first and then returns the result of next() unchanged.
 */
#include "internal/api/middlewares/steps.hpp"

#include <exception>

namespace vyr::api::middlewares {

Step Recover() {
  return [](Context& c, const Next& next) -> errs::Error {
    try {
      return next();
    } catch (const std::exception& e) {
      return errs::New(std::string("panic: ") + e.what());
    } catch (...) {
      // A thrown value outside std::exception has no what() to add.
      return errs::New("panic");
    }
  };
}

void SetSecurityHeaders(Response& resp) {
  resp.set("X-Content-Type-Options", "nosniff");
  resp.set("X-Frame-Options", "DENY");
  resp.set("Referrer-Policy", "no-referrer");
  resp.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

Step SecurityHeaders() {
  return [](Context& c, const Next& next) {
    SetSecurityHeaders(c.resp);
    return next();
  };
}

}  // namespace vyr::api::middlewares
