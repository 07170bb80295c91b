// IONOS DNS API: all zones in one list, records named in full, created as a list of one, one
// record per TXT value.
#include "internal/acme/providers/backend.hpp"
#include "internal/acme/providers/record_provider.hpp"
#include "internal/acme/providers/zones.hpp"
#include "internal/drivers/http/url.hpp"
#include "internal/json/writer.hpp"

namespace vyr::acme::providers {
namespace {

using drivers::http::EscapePathSegment;
using drivers::http::Query;

class IONOS final : public RecordProvider {
 public:
  IONOS(std::string_view baseURL, const std::string& key)
      : RecordProvider("ionos"), api_(baseURL, {{"X-API-Key", key}}, key) {}

 protected:
  // One request is enough: the answer is itself the array of zones, with no pages to follow.
  errs::Result<std::vector<Zone>> zones(const lifecycle::Context& ctx) const override {
    VYR_ASSIGN_OR_RETURN(auto answer, api_.call(ctx, "GET", "/zones"));
    if (!answer.is_array()) return UnexpectedAnswer("/zones");
    std::vector<Zone> out;
    for (const auto& z : answer) out.push_back({IDText(z["id"]), NormalizeName(StringMember(z, "name"))});
    return out;
  }

  errs::Result<std::vector<TXTRecord>> records(const lifecycle::Context& ctx, const Zone& zone,
                                               const std::string& fqdn) const override {
    // Records come as a member of the zone's own resource, so the zone id goes into the path and
    // the filters into the query.
    const std::string path = "/zones/" + EscapePathSegment(zone.id);
    const Query q{{"recordName", fqdn}, {"recordType", "TXT"}};
    VYR_ASSIGN_OR_RETURN(auto answer, api_.call(ctx, "GET", path, &q));
    const json::Value& a = answer;
    if (!a.is_object()) return UnexpectedAnswer(path);
    std::vector<TXTRecord> out;
    // A zone object without a record list means no records yet, not a failure: Present goes on to
    // add and CleanUp has nothing to delete.
    if (!a.contains("records") || !a["records"].is_array()) return out;
    for (const auto& r : a["records"]) {
      // The query already asks for this name and type, but the check is repeated because CleanUp
      // deletes by what this list returns. `fqdn` arrives normalised, so the answer's name is
      // normalised before comparing.
      if (StringMember(r, "type") != "TXT" || NormalizeName(StringMember(r, "name")) != fqdn) continue;
      out.push_back({IDText(r["id"]), Unquoted(StringMember(r, "content"))});
    }
    return out;
  }

  errs::Error add(const lifecycle::Context& ctx, const Zone& zone, const std::string& fqdn,
                  std::string_view value) const override {
    json::Writer w;
    // The endpoint takes a list, hence the array around a single record. The name is sent in full,
    // the same form records() searches for.
    w.beginArray()
        .beginObject()
        .member("name", fqdn)
        .member("type", "TXT")
        .member("content", value)
        .member("ttl", 60)
        .member("prio", 0)
        .member("disabled", false)
        .endObject()
        .endArray();
    return api_.call(ctx, "POST", "/zones/" + EscapePathSegment(zone.id) + "/records", nullptr, w.str()).error();
  }

  // Deleting needs both ids, the zone's and the record's; each is escaped on its own so that
  // neither can add a path segment.
  errs::Error remove(const lifecycle::Context& ctx, const Zone& zone, const TXTRecord& record) const override {
    const std::string path = "/zones/" + EscapePathSegment(zone.id) + "/records/" + EscapePathSegment(record.id);
    return api_.call(ctx, "DELETE", path).error();
  }

 private:
  JSONAPI api_;
};

}  // namespace

// The key is required, while the address falls back to the public endpoint. Either error returns
// before the provider is built.
errs::Result<std::unique_ptr<DNSProvider>> NewIONOS(const Variables& variables) {
  VYR_ASSIGN_OR_RETURN(auto key, RequiredVariable(variables, "IONOS_API_KEY"));
  VYR_ASSIGN_OR_RETURN(auto base, BaseURLVariable(variables, "IONOS_BASE_URL", "https://api.hosting.ionos.com/dns/v1"));
  return std::unique_ptr<DNSProvider>(std::make_unique<IONOS>(base, key));
}

}  // namespace vyr::acme::providers
