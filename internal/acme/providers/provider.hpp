#pragma once
// The seam between the ACME client's DNS-01 solver and a DNS provider's API: publish one TXT
// value under a name and withdraw it again. A name may hold several values at once (an apex
// and its wildcard share "_acme-challenge.<domain>"); each value comes and goes alone.

#include <string_view>

#include "internal/errs/error.hpp"

namespace vyr::lifecycle {
class Context;
}

namespace vyr::acme::providers {

class DNSProvider {
 public:
  virtual ~DNSProvider() = default;

  // Adds `value` to the TXT values of `fqdn` ("_acme-challenge.example.com", a trailing dot
  // allowed); the name's other values stay. A value already present is not added twice.
  virtual errs::Error Present(const lifecycle::Context& ctx, std::string_view fqdn, std::string_view value) = 0;

  // Removes `value` from the TXT values of `fqdn` and nothing else; a value that is already
  // gone is no error.
  virtual errs::Error CleanUp(const lifecycle::Context& ctx, std::string_view fqdn, std::string_view value) = 0;
};

}  // namespace vyr::acme::providers
