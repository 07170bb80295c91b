// deSEC API: the domain that owns a name is asked for directly; a name's TXT values form one
// RRset that is created, patched with the new value list, or patched empty (which deletes it).
#include "internal/acme/providers/backend.hpp"
#include "internal/acme/providers/record_provider.hpp"
#include "internal/acme/providers/zones.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/drivers/http/url.hpp"
#include "internal/json/writer.hpp"

namespace vyr::acme::providers {
namespace {

using drivers::http::EscapePathSegment;
using drivers::http::Query;

constexpr int kMinimumTTL = 3600;  // deSEC refuses shorter TTLs

// Nothing is escaped, so the value must hold no quote or backslash. The base64url values of
// ChallengeRecordFor meet that.
std::string quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

// All values of a name share one RRset and have no ids of their own, so each change is a read, an
// edit and a write of the full list: place() finds the RRset, rrset() reads it, and patch() or a
// POST writes it.
class DeSEC final : public DNSProvider {
 public:
  DeSEC(std::string_view baseURL, const std::string& token)
      : api_(baseURL, {{"Authorization", "Token " + token}}, token) {}

  errs::Error Present(const lifecycle::Context& ctx, std::string_view fqdn, std::string_view value) override {
    // Normalised once here, so the lookup, the paths and the error text all use the same spelling.
    const std::string name = NormalizeName(fqdn);
    if (errs::Error err = present(ctx, name, value); !err.ok()) return PresentFailed("desec", name, err);
    return {};
  }

  errs::Error CleanUp(const lifecycle::Context& ctx, std::string_view fqdn, std::string_view value) override {
    const std::string name = NormalizeName(fqdn);
    if (errs::Error err = cleanUp(ctx, name, value); !err.ok()) return CleanUpFailed("desec", name, err);
    return {};
  }

 private:
  // Where a name lives. subname is empty when the name is the domain itself, while rrsetPath
  // writes "@" in that case.
  struct Place {
    std::string domain;
    std::string subname;
    std::string rrsetPath;
  };
  // `exists` is kept apart from `records` because present() must PATCH an RRset that is there and
  // POST one that is not.
  struct RRSet {
    bool exists = false;
    std::vector<std::string> records;  // as stored: quoted
  };

  errs::Result<Place> place(const lifecycle::Context& ctx, const std::string& fqdn) const {
    const Query q{{"owns_qname", fqdn}};
    VYR_ASSIGN_OR_RETURN(auto answer, api_.call(ctx, "GET", "/domains/", &q));
    if (!answer.is_array()) return UnexpectedAnswer("/domains/");
    std::vector<std::string> names;
    // One entry is added per answer element, even if its name is empty. LongestZone returns an
    // index into this list.
    for (const auto& d : answer) names.push_back(StringMember(d, "name"));
    const auto best = LongestZone(fqdn, names);
    if (!best) return NoZone(fqdn);
    Place p;
    p.domain = NormalizeName(names[*best]);
    p.subname = RelativeName(fqdn, p.domain);
    p.rrsetPath = "/domains/" + EscapePathSegment(p.domain) + "/rrsets/" +
                  (p.subname.empty() ? std::string("@") : EscapePathSegment(p.subname)) + "/TXT/";
    return p;
  }

  errs::Result<RRSet> rrset(const lifecycle::Context& ctx, const Place& p) const {
    auto answer = api_.call(ctx, "GET", p.rrsetPath);
    if (!answer.ok()) {
      // Not found is the normal state before the first value: present() then creates the RRset and
      // cleanUp() has nothing to do.
      if (drivers::http::IsNotFound(answer.error())) return RRSet{};
      return answer.error();
    }
    RRSet set;
    set.exists = true;
    const json::Value* records = json::Find(*answer, "records");
    // Must be an error and not an empty list: present() would otherwise write back the new value
    // alone and drop those already stored.
    if (records == nullptr || !records->is_array()) return UnexpectedAnswer(p.rrsetPath);
    for (const auto& r : *records) {
      if (r.is_string()) set.records.push_back(r.get<std::string>());
    }
    return set;
  }

  // The list replaces the stored one, so callers pass the values that are to stay as well. The TTL
  // is not sent and so is not changed here.
  errs::Error patch(const lifecycle::Context& ctx, const Place& p, const std::vector<std::string>& records) const {
    json::Writer w;
    w.beginObject().member("records", records).endObject();
    return api_.call(ctx, "PATCH", p.rrsetPath, nullptr, w.str()).error();
  }

  errs::Error present(const lifecycle::Context& ctx, const std::string& fqdn, std::string_view value) const {
    VYR_ASSIGN_OR_RETURN(auto p, place(ctx, fqdn));
    VYR_ASSIGN_OR_RETURN(auto set, rrset(ctx, p));
    for (const auto& r : set.records) {
      // The value is already there, so repeating a call succeeds without a write.
      if (Unquoted(r) == value) return {};
    }
    if (set.exists) {
      // Stored entries are already quoted and only the new one needs quoting. Several values at
      // one name are normal: "example.org" and "*.example.org" both lead to
      // "_acme-challenge.example.org".
      std::vector<std::string> records = set.records;
      records.push_back(quoted(value));
      return patch(ctx, p, records);
    }
    json::Writer w;
    // Creation goes to the collection of RRsets, so the name travels in the body, where the domain
    // itself is an empty subname and not "@".
    w.beginObject()
        .member("subname", p.subname)
        .member("type", "TXT")
        .member("ttl", kMinimumTTL)
        .member("records", std::vector<std::string>{quoted(value)})
        .endObject();
    return api_.call(ctx, "POST", "/domains/" + EscapePathSegment(p.domain) + "/rrsets/", nullptr, w.str()).error();
  }

  errs::Error cleanUp(const lifecycle::Context& ctx, const std::string& fqdn, std::string_view value) const {
    VYR_ASSIGN_OR_RETURN(auto p, place(ctx, fqdn));
    VYR_ASSIGN_OR_RETURN(auto set, rrset(ctx, p));
    std::vector<std::string> rest;
    for (const auto& r : set.records) {
      // Compared without quotes but kept as stored, so the other values are written back
      // unchanged.
      if (Unquoted(r) != value) rest.push_back(r);
    }
    // Equal sizes mean the value was not found. This also covers a missing RRset, for which a
    // PATCH would have no target.
    if (rest.size() == set.records.size()) return {};
    // An empty list deletes the RRset.
    return patch(ctx, p, rest);
  }

  JSONAPI api_;
};

}  // namespace

errs::Result<std::unique_ptr<DNSProvider>> NewDeSEC(const Variables& variables) {
  VYR_ASSIGN_OR_RETURN(auto token, RequiredVariable(variables, "DESEC_TOKEN"));
  // The default has no trailing slash because the request paths above begin with one.
  VYR_ASSIGN_OR_RETURN(auto base, BaseURLVariable(variables, "DESEC_BASE_URL", "https://desec.io/api/v1"));
  return std::unique_ptr<DNSProvider>(std::make_unique<DeSEC>(base, token));
}

}  // namespace vyr::acme::providers
