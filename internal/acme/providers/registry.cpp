/*
 * Maps provider codes to factories and decides which variables reach them. One table drives
 * creation, the list of codes and the names of the address variables. For an order, OrderVariables
 * merges the credential with the configured endpoints, and its result is what New expects.
 */
#include "internal/acme/providers/registry.hpp"

#include <cstdlib>

#include "internal/acme/providers/backend.hpp"
#include "internal/text/quote.hpp"

namespace vyr::acme::providers {
namespace {

using Factory = errs::Result<std::unique_ptr<DNSProvider>> (*)(const Variables&);

struct Entry {
  std::string_view code;
  Factory make;
  std::string_view endpoint;  // the variable that overrides the API address
};

// The order here is the order Codes() returns.
constexpr Entry kEntries[] = {
    {"cloudflare", NewCloudflare, "CLOUDFLARE_BASE_URL"},
    {"route53", NewRoute53, "ROUTE53_BASE_URL"},
    {"hetzner", NewHetzner, "HETZNER_BASE_URL"},
    {"desec", NewDeSEC, "DESEC_BASE_URL"},
    {"digitalocean", NewDigitalOcean, "DIGITALOCEAN_BASE_URL"},
    {"ionos", NewIONOS, "IONOS_BASE_URL"},
};

}  // namespace

// Tests the suffix, not the table, so addresses for unknown codes are filtered out as well.
bool IsEndpointVariable(std::string_view name) { return name.ends_with("_BASE_URL"); }

const errs::Error ErrUnknownProvider = errs::New("unknown DNS provider");

std::vector<std::string_view> Codes() {
  std::vector<std::string_view> codes;
  for (const auto& e : kEntries) codes.push_back(e.code);
  return codes;
}

errs::Result<std::unique_ptr<DNSProvider>> New(std::string_view code, const Variables& variables) {
  // Keeps the cause inside the new error, so errs::Is still finds ErrUnknownProvider.
  auto fail = [code](const errs::Error& cause) {
    return errs::Errorf(cause, "dns-provider {}: {}", text::Quote(code), cause.text());
  };
  for (const auto& e : kEntries) {
    if (e.code != code) continue;
    auto provider = e.make(variables);
    if (!provider.ok()) return fail(provider.error());
    return provider;
  }
  return fail(ErrUnknownProvider);
}

std::vector<std::string_view> EndpointVariables() {
  std::vector<std::string_view> names;
  for (const auto& e : kEntries) names.push_back(e.endpoint);
  return names;
}

Variables EndpointsFromEnvironment() {
  Variables out;
  for (const auto& e : kEntries) {
    // An empty variable counts as unset, which leaves the provider's default address in force.
    // getenv needs a terminated string, hence the copy.
    if (const char* value = std::getenv(std::string(e.endpoint).c_str()); value != nullptr && *value != '\0') {
      out.emplace(std::string(e.endpoint), value);
    }
  }
  return out;
}

Variables OrderVariables(const Variables& credential, const Variables& endpoints) {
  Variables out;
  for (const auto& [name, value] : credential) {
    if (!IsEndpointVariable(name)) out.emplace(name, value);
  }
  // Runs last, so a configured value wins over one of the same name.
  for (const auto& [name, value] : endpoints) out.insert_or_assign(name, value);
  return out;
}

}  // namespace vyr::acme::providers
