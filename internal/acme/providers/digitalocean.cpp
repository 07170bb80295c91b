// DigitalOcean API v2: domains listed page by page, records named relative to their domain
// ("@" for the apex), one record per TXT value.
#include "internal/acme/providers/backend.hpp"
#include "internal/acme/providers/record_provider.hpp"
#include "internal/acme/providers/zones.hpp"
#include "internal/drivers/http/url.hpp"
#include "internal/json/writer.hpp"

namespace vyr::acme::providers {
namespace {

using drivers::http::EscapePathSegment;
using drivers::http::Query;

// Domains are addressed by name in the paths, so the name serves as the Zone's id as well. Records
// do have ids, which records() collects for remove().
class DigitalOcean final : public RecordProvider {
 public:
  DigitalOcean(std::string_view baseURL, const std::string& token)
      : RecordProvider("digitalocean"), api_(baseURL, {{"Authorization", "Bearer " + token}}, token) {}

 protected:
  errs::Result<std::vector<Zone>> zones(const lifecycle::Context& ctx) const override {
    std::vector<Zone> out;
    // Bounded: a peer that always announces a next page cannot hold the order for ever.
    for (int page = 1; page <= 1000; ++page) {
      const Query q{{"page", std::to_string(page)}, {"per_page", "200"}};
      VYR_ASSIGN_OR_RETURN(auto answer, api_.call(ctx, "GET", "/domains", &q));
      // Through a const reference the lookups with [] cannot add a missing member to the answer.
      const json::Value& a = answer;
      if (!a.is_object() || !a.contains("domains") || !a["domains"].is_array()) return UnexpectedAnswer("/domains");
      for (const auto& d : a["domains"]) {
        const std::string name = NormalizeName(StringMember(d, "name"));
        out.push_back({name, name});
      }
      // Walks links.pages.next and stops at the first missing step. Only the presence of "next"
      // matters: its address is not followed, the page counter makes the next request.
      const json::Value* next = json::Find(a, "links");
      if (next != nullptr) next = json::Find(*next, "pages");
      if (next != nullptr) next = json::Find(*next, "next");
      // An empty page ends the listing even if a next one is announced.
      if (next == nullptr || a["domains"].empty()) break;
    }
    return out;
  }

  errs::Result<std::vector<TXTRecord>> records(const lifecycle::Context& ctx, const Zone& zone,
                                               const std::string& fqdn) const override {
    const std::string path = "/domains/" + EscapePathSegment(zone.id) + "/records";
    // The filter takes the full name, whereas the records in the answer carry names relative to
    // the domain, so the comparison below needs the relative form.
    const Query q{{"name", fqdn}, {"per_page", "200"}, {"type", "TXT"}};
    VYR_ASSIGN_OR_RETURN(auto answer, api_.call(ctx, "GET", path, &q));
    const json::Value& a = answer;
    if (!a.is_object() || !a.contains("domain_records") || !a["domain_records"].is_array()) {
      return UnexpectedAnswer(path);
    }
    const std::string rel = RelativeName(fqdn, zone.name);
    const std::string name = rel.empty() ? "@" : rel;
    std::vector<TXTRecord> out;
    for (const auto& r : a["domain_records"]) {
      // Type and name are checked again, so an id of some other record is not handed on for
      // removal if the answer holds more than was asked for.
      if (StringMember(r, "type") != "TXT" || NormalizeName(StringMember(r, "name")) != name) continue;
      out.push_back({IDText(r["id"]), Unquoted(StringMember(r, "data"))});
    }
    return out;
  }

  errs::Error add(const lifecycle::Context& ctx, const Zone& zone, const std::string& fqdn,
                  std::string_view value) const override {
    // The same relative form that records() compares with, so a record added here is found again
    // at clean-up.
    const std::string rel = RelativeName(fqdn, zone.name);
    json::Writer w;
    w.beginObject()
        .member("type", "TXT")
        .member("name", rel.empty() ? std::string("@") : rel)
        .member("data", value)
        .member("ttl", 30)
        .endObject();
    return api_.call(ctx, "POST", "/domains/" + EscapePathSegment(zone.id) + "/records", nullptr, w.str()).error();
  }

  errs::Error remove(const lifecycle::Context& ctx, const Zone& zone, const TXTRecord& record) const override {
    const std::string path = "/domains/" + EscapePathSegment(zone.id) + "/records/" + EscapePathSegment(record.id);
    // Only the error is of interest: an answer without a body is null in call() and counts as
    // success.
    return api_.call(ctx, "DELETE", path).error();
  }

 private:
  JSONAPI api_;
};

}  // namespace

// Both variables are checked before the provider is built, so a configuration mistake shows at
// creation and not at the first challenge.
errs::Result<std::unique_ptr<DNSProvider>> NewDigitalOcean(const Variables& variables) {
  VYR_ASSIGN_OR_RETURN(auto token, RequiredVariable(variables, "DO_AUTH_TOKEN"));
  VYR_ASSIGN_OR_RETURN(auto base,
                       BaseURLVariable(variables, "DIGITALOCEAN_BASE_URL", "https://api.digitalocean.com/v2"));
  return std::unique_ptr<DNSProvider>(std::make_unique<DigitalOcean>(base, token));
}

}  // namespace vyr::acme::providers
