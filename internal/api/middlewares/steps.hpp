#pragma once
// The two global steps without state: recovery from exceptions thrown by later steps, and
// the security headers set on every answer.

#include "internal/api/router/routes.hpp"

namespace vyr::api::middlewares {

// An exception of any later step becomes an error for the central handler (500
// `errors.api.internal`); nothing about it is written.
Step Recover();

// X-Content-Type-Options, X-Frame-Options, Referrer-Policy and Permissions-Policy, set before
// anything else runs so that errors and files carry them too.
Step SecurityHeaders();
void SetSecurityHeaders(Response& resp);

}  // namespace vyr::api::middlewares
