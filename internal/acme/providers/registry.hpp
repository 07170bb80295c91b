#pragma once
// Creates the DNS provider of a provider code from the variables of one order. The variables
// are given explicitly (never read from the process environment, which other threads share).
//
// Codes and their variables (<CODE>_BASE_URL overrides a provider's API address; https, or
// plain http on loopback only; it comes from the process's own environment, never from a
// stored credential, see OrderVariables):
//   cloudflare    CLOUDFLARE_DNS_API_TOKEN                          CLOUDFLARE_BASE_URL
//   route53       AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
//                 AWS_SESSION_TOKEN (optional)                      ROUTE53_BASE_URL
//                 (AWS_REGION may be given; the global endpoint is always signed for us-east-1)
//   hetzner       HETZNER_API_KEY                                   HETZNER_BASE_URL
//   desec         DESEC_TOKEN                                       DESEC_BASE_URL
//   digitalocean  DO_AUTH_TOKEN                                     DIGITALOCEAN_BASE_URL
//   ionos         IONOS_API_KEY                                     IONOS_BASE_URL

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/providers/provider.hpp"
#include "internal/errs/result.hpp"

namespace vyr::acme::providers {

// Variable name to value, as stored with the credential.
using Variables = std::map<std::string, std::string, std::less<>>;

// The cause when no provider has the code.
extern const errs::Error ErrUnknownProvider;

// The codes New accepts, in catalogue order.
std::vector<std::string_view> Codes();

// Every error reads "dns-provider "<code>": <cause>" (an unknown code, a missing variable, a
// bad base URL); no error carries a variable's value.
errs::Result<std::unique_ptr<DNSProvider>> New(std::string_view code, const Variables& variables);

// The names of the API-address variables of every code ("CLOUDFLARE_BASE_URL", ...).
std::vector<std::string_view> EndpointVariables();
// Whether `name` is such a variable for any code, known or not ("<CODE>_BASE_URL").
bool IsEndpointVariable(std::string_view name);
// The API addresses set in the process environment, read once at start-up.
Variables EndpointsFromEnvironment();
// The variables of one order: the credential's own without any API address (whoever may
// edit a credential must not choose where its token is sent or whose answers are read),
// then the configured addresses.
Variables OrderVariables(const Variables& credential, const Variables& endpoints);

}  // namespace vyr::acme::providers
