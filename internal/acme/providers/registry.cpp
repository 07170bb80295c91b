#include "internal/acme/providers/registry.hpp"

#include "internal/acme/providers/backend.hpp"
#include "internal/text/quote.hpp"

namespace vyr::acme::providers {
namespace {

using Factory = errs::Result<std::unique_ptr<DNSProvider>> (*)(const Variables&);

struct Entry {
  std::string_view code;
  Factory make;
};

constexpr Entry kEntries[] = {
    {"cloudflare", NewCloudflare}, {"route53", NewRoute53},           {"hetzner", NewHetzner},
    {"desec", NewDeSEC},           {"digitalocean", NewDigitalOcean}, {"ionos", NewIONOS},
};

}  // namespace

const errs::Error ErrUnknownProvider = errs::New("unknown DNS provider");

std::vector<std::string_view> Codes() {
  std::vector<std::string_view> codes;
  for (const auto& e : kEntries) codes.push_back(e.code);
  return codes;
}

errs::Result<std::unique_ptr<DNSProvider>> New(std::string_view code, const Variables& variables) {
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

}  // namespace vyr::acme::providers
