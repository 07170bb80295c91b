// Hetzner DNS API: zones listed page by page, records named relative to their zone ("@" for
// the apex), one record per TXT value.
#include "internal/acme/providers/backend.hpp"
#include "internal/acme/providers/record_provider.hpp"
#include "internal/acme/providers/zones.hpp"
#include "internal/drivers/http/url.hpp"
#include "internal/json/writer.hpp"

namespace vyr::acme::providers {
namespace {

using drivers::http::EscapePathSegment;
using drivers::http::Query;

// Both the search in records() and the body in add() take their name from here, so a record that
// add() wrote is found again; two spellings would make Present add duplicates and CleanUp miss
// them. A name equal to the zone leaves nothing relative and becomes "@".
std::string hetznerName(const std::string& fqdn, const Zone& zone) {
  const std::string rel = RelativeName(fqdn, zone.name);
  return rel.empty() ? "@" : rel;
}

class Hetzner final : public RecordProvider {
 public:
  Hetzner(std::string_view baseURL, const std::string& token)
      : RecordProvider("hetzner"), api_(baseURL, {{"Auth-API-Token", token}}, token) {}

 protected:
  errs::Result<std::vector<Zone>> zones(const lifecycle::Context& ctx) const override {
    std::vector<Zone> out;
    // Bounded: a peer that always announces a further page cannot hold the order for ever.
    for (int page = 1; page <= 1000; ++page) {
      const Query q{{"page", std::to_string(page)}, {"per_page", "100"}};
      VYR_ASSIGN_OR_RETURN(auto answer, api_.call(ctx, "GET", "/zones", &q));
      const json::Value& a = answer;
      // An answer of another shape is an error, not an empty list, so it cannot pass for an
      // account without zones.
      if (!a.is_object() || !a.contains("zones") || !a["zones"].is_array()) return UnexpectedAnswer("/zones");
      for (const auto& z : a["zones"]) out.push_back({IDText(z["id"]), NormalizeName(StringMember(z, "name"))});
      // Without an integer meta.pagination.last_page the first page counts as the last. With 250
      // zones at 100 a page, last_page is 3 and the loop ends after page 3.
      int lastPage = 1;
      const json::Value* p = json::Find(a, "meta");
      if (p != nullptr) p = json::Find(*p, "pagination");
      if (p != nullptr) p = json::Find(*p, "last_page");
      if (p != nullptr && p->is_number_integer()) lastPage = p->get<int>();
      // An empty page ends the listing too, even when last_page promises more.
      if (page >= lastPage || a["zones"].empty()) break;
    }
    return out;
  }

  errs::Result<std::vector<TXTRecord>> records(const lifecycle::Context& ctx, const Zone& zone,
                                               const std::string& fqdn) const override {
    // The query narrows by zone only, so type and name are compared below.
    const Query q{{"zone_id", zone.id}};
    VYR_ASSIGN_OR_RETURN(auto answer, api_.call(ctx, "GET", "/records", &q));
    const json::Value& a = answer;
    if (!a.is_object() || !a.contains("records") || !a["records"].is_array()) return UnexpectedAnswer("/records");
    const std::string name = hetznerName(fqdn, zone);
    std::vector<TXTRecord> out;
    for (const auto& r : a["records"]) {
      if (StringMember(r, "type") != "TXT" || NormalizeName(StringMember(r, "name")) != name) continue;
      // Present and CleanUp compare this value with the bare challenge value, so quotes around it
      // must go first.
      out.push_back({IDText(r["id"]), Unquoted(StringMember(r, "value"))});
    }
    return out;
  }

  // Posts one new record and leaves the name's other TXT records alone; the caller has already
  // checked that the value is not there.
  errs::Error add(const lifecycle::Context& ctx, const Zone& zone, const std::string& fqdn,
                  std::string_view value) const override {
    json::Writer w;
    w.beginObject()
        .member("zone_id", zone.id)
        .member("type", "TXT")
        .member("name", hetznerName(fqdn, zone))
        .member("value", value)
        .member("ttl", 60)
        .endObject();
    return api_.call(ctx, "POST", "/records", nullptr, w.str()).error();
  }

  // The record id alone addresses the record, so the zone goes unused. Escaping keeps the id
  // within one path segment.
  errs::Error remove(const lifecycle::Context& ctx, const Zone&, const TXTRecord& record) const override {
    return api_.call(ctx, "DELETE", "/records/" + EscapePathSegment(record.id)).error();
  }

 private:
  JSONAPI api_;
};

}  // namespace

// A missing key or a bad base URL returns here, before a provider is built.
errs::Result<std::unique_ptr<DNSProvider>> NewHetzner(const Variables& variables) {
  VYR_ASSIGN_OR_RETURN(auto token, RequiredVariable(variables, "HETZNER_API_KEY"));
  VYR_ASSIGN_OR_RETURN(auto base, BaseURLVariable(variables, "HETZNER_BASE_URL", "https://dns.hetzner.com/api/v1"));
  return std::unique_ptr<DNSProvider>(std::make_unique<Hetzner>(base, token));
}

}  // namespace vyr::acme::providers
