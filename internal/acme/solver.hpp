#pragma once
// The seams through which an order proves control of its domains. VYR supplies them: the
// HTTP-01 solver publishes key authorisations on a proxy node, the DNS-01 solver writes TXT
// records. CleanUp runs after every Present, also when the order failed or its context
// ended; it gets a context of its own for that reason.

#include <string_view>

#include "internal/errs/error.hpp"

namespace vyr::lifecycle {
class Context;
}

namespace vyr::acme {

class HTTP01Solver {
 public:
  virtual ~HTTP01Solver() = default;
  // Serve `keyAuthorization` at http://<domain>/.well-known/acme-challenge/<token>.
  virtual errs::Error Present(const lifecycle::Context& ctx, std::string_view domain, std::string_view token,
                              std::string_view keyAuthorization) = 0;
  virtual errs::Error CleanUp(const lifecycle::Context& ctx, std::string_view domain, std::string_view token,
                              std::string_view keyAuthorization) = 0;
};

class DNS01Solver {
 public:
  virtual ~DNS01Solver() = default;
  // Publish a TXT record `value` at `fqdn` ("_acme-challenge.<domain>." without any "*.").
  virtual errs::Error Present(const lifecycle::Context& ctx, std::string_view domain, std::string_view fqdn,
                              std::string_view value) = 0;
  virtual errs::Error CleanUp(const lifecycle::Context& ctx, std::string_view domain, std::string_view fqdn,
                              std::string_view value) = 0;
};

}  // namespace vyr::acme
