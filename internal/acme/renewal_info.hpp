#pragma once
// ACME renewal information (RFC 9773): the identifier that names a certificate towards the
// CA (also sent as "replaces" when it is renewed) and the window the CA suggests.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/result.hpp"
#include "internal/text/timefmt.hpp"

namespace vyr::acme {

// base64url(key identifier of the Authority Key Identifier) "." base64url(DER content
// octets of the serial number), both unpadded, for the first certificate of a PEM text.
errs::Result<std::string> CertID(std::string_view certificatePEM);

struct RenewalInfo {
  text::Time windowStart;
  text::Time windowEnd;
  // The CA's Retry-After: when to ask again.
  std::optional<std::chrono::seconds> retryAfter;
};

// Reads a renewalInfo answer body; a missing or unreadable window is an error.
errs::Result<RenewalInfo> ParseRenewalInfo(std::string_view body);

}  // namespace vyr::acme
