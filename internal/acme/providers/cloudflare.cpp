// Cloudflare API v4: zones listed page by page, one DNS record per TXT value.
#include "internal/acme/providers/backend.hpp"
#include "internal/acme/providers/record_provider.hpp"
#include "internal/drivers/http/url.hpp"
#include "internal/json/writer.hpp"

namespace vyr::acme::providers {
namespace {

using drivers::http::EscapePathSegment;
using drivers::http::Query;

// Sent as per_page only. The paging loop stops by total_pages, so another size changes the number
// of requests but not the logic.
constexpr int kPageSize = 50;

// Cloudflare wraps every answer in {"success", "errors", "result"}; a refusal may come with 200.
errs::Result<json::Value> result(const errs::Result<json::Value>& answer, std::string_view what) {
  // Taking the whole Result lets callers wrap api_.call directly; a failed request passes through
  // with its own error.
  if (!answer.ok()) return answer.error();
  const json::Value& a = *answer;
  if (!a.is_object()) return UnexpectedAnswer(what);
  // Only an explicit false counts as a refusal. If "success" is missing, the check for "result"
  // below decides.
  if (a.contains("success") && a["success"].is_boolean() && !a["success"].get<bool>()) {
    std::string messages;
    if (a.contains("errors") && a["errors"].is_array()) {
      for (const auto& e : a["errors"]) {
        if (!messages.empty()) messages += "; ";
        messages += StringMember(e, "message");
      }
    }
    // For "/zones" with the messages "a" and "b" this reads "/zones: a; b", and without messages
    // "/zones: refused".
    return errs::Newf("{}: {}", what, messages.empty() ? "refused" : messages);
  }
  if (!a.contains("result")) return UnexpectedAnswer(what);
  return a["result"];
}

// The ids link the overrides: the zone id from zones() goes into the paths of records(), add() and
// remove(), and the record id from records() into that of remove().
class Cloudflare final : public RecordProvider {
 public:
  // The token is passed twice, once inside the header that is sent and once bare, as the text to
  // be replaced in errors.
  Cloudflare(std::string_view baseURL, const std::string& token)
      : RecordProvider("cloudflare"), api_(baseURL, {{"Authorization", "Bearer " + token}}, token) {}

 protected:
  errs::Result<std::vector<Zone>> zones(const lifecycle::Context& ctx) const override {
    std::vector<Zone> out;
    // Bounded: a peer that always announces a further page cannot hold the order for ever.
    for (int page = 1; page <= 1000; ++page) {
      const Query q{{"page", std::to_string(page)}, {"per_page", std::to_string(kPageSize)}};
      VYR_ASSIGN_OR_RETURN(auto answer, api_.call(ctx, "GET", "/zones", &q));
      // result() returns the inner list only, so `answer` is kept as well: the page count sits
      // beside "result", in "result_info".
      VYR_ASSIGN_OR_RETURN(auto list, result(answer, "/zones"));
      if (!list.is_array()) return UnexpectedAnswer("/zones");
      for (const auto& z : list) out.push_back({IDText(z["id"]), StringMember(z, "name")});
      // Without a usable total_pages the first page is taken as the last.
      int totalPages = 1;
      if (answer.contains("result_info") && (answer)["result_info"].contains("total_pages") &&
          (answer)["result_info"]["total_pages"].is_number_integer()) {
        totalPages = (answer)["result_info"]["total_pages"].get<int>();
      }
      // With 120 zones at 50 per page total_pages is 3 and the loop ends after page 3. An empty
      // page ends it too, whatever total_pages says.
      if (page >= totalPages || list.empty()) break;
    }
    return out;
  }

  errs::Result<std::vector<TXTRecord>> records(const lifecycle::Context& ctx, const Zone& zone,
                                               const std::string& fqdn) const override {
    const std::string path = "/zones/" + EscapePathSegment(zone.id) + "/dns_records";
    const Query q{{"name", fqdn}, {"per_page", "100"}, {"type", "TXT"}};
    VYR_ASSIGN_OR_RETURN(auto list, result(api_.call(ctx, "GET", path, &q), path));
    if (!list.is_array()) return UnexpectedAnswer(path);
    std::vector<TXTRecord> out;
    for (const auto& r : list) {
      // The query already asks for TXT; checking again keeps the id of another record type from
      // reaching remove() should the filter not be applied.
      if (StringMember(r, "type") != "TXT") continue;
      // add() sends the value bare, but content may come back in quotes; stripping them makes the
      // two comparable.
      out.push_back({IDText(r["id"]), Unquoted(StringMember(r, "content"))});
    }
    return out;
  }

  errs::Error add(const lifecycle::Context& ctx, const Zone& zone, const std::string& fqdn,
                  std::string_view value) const override {
    const std::string path = "/zones/" + EscapePathSegment(zone.id) + "/dns_records";
    json::Writer w;
    // The name is the full one, not relative to the zone. The TTL is in seconds.
    w.beginObject().member("type", "TXT").member("name", fqdn).member("content", value).member("ttl", 120).endObject();
    // Going through result() turns a refusal sent with status 200 into an error; the created
    // record itself is not needed.
    return result(api_.call(ctx, "POST", path, nullptr, w.str()), path).error();
  }

  errs::Error remove(const lifecycle::Context& ctx, const Zone& zone, const TXTRecord& record) const override {
    const std::string path = "/zones/" + EscapePathSegment(zone.id) + "/dns_records/" + EscapePathSegment(record.id);
    // result() demands an object with "result" here too, so an empty answer, which call() turns
    // into null, is reported as unexpected.
    return result(api_.call(ctx, "DELETE", path), path).error();
  }

 private:
  JSONAPI api_;
};

}  // namespace

// A missing token or a refused address ends here, before a provider object exists.
errs::Result<std::unique_ptr<DNSProvider>> NewCloudflare(const Variables& variables) {
  VYR_ASSIGN_OR_RETURN(auto token, RequiredVariable(variables, "CLOUDFLARE_DNS_API_TOKEN"));
  VYR_ASSIGN_OR_RETURN(auto base,
                       BaseURLVariable(variables, "CLOUDFLARE_BASE_URL", "https://api.cloudflare.com/client/v4"));
  return std::unique_ptr<DNSProvider>(std::make_unique<Cloudflare>(base, token));
}

}  // namespace vyr::acme::providers
