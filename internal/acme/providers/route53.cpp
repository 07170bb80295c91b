// Amazon Route 53: requests signed with SigV4 for the global endpoint (region us-east-1),
// hosted zones listed page by page (private zones skipped), and a name's TXT values kept as
// one record set that is UPSERTed with the new value list or DELETEd with its last value. An
// UPSERT is waited for until Route 53 reports it in sync.
#include <charconv>
#include <chrono>

#include "internal/acme/providers/backend.hpp"
#include "internal/acme/providers/record_provider.hpp"
#include "internal/acme/providers/sigv4.hpp"
#include "internal/acme/providers/zones.hpp"
#include "internal/drivers/http/answer_text.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/lifecycle/context.hpp"

namespace vyr::acme::providers {
namespace {

// Every path in this client starts with it: hosted zones, record sets and change status alike.
constexpr std::string_view kAPI = "/2013-04-01";
constexpr std::string_view kSigningRegion = "us-east-1";
constexpr std::int64_t kTTL = 60;
constexpr int kMaxPages = 1000;
// A new value is only seen by the CA once every Route 53 server has it (INSYNC); bounded, so
// that an order never waits without end.
constexpr int kSyncPolls = 60;
// With kSyncPolls at 60 the sleeps of one wait add up to 120 s at most, and the time of the
// requests themselves comes on top.
constexpr auto kSyncInterval = std::chrono::seconds(2);

// Works byte by byte in one pass, so an ampersand it writes is not escaped again. A stored TXT
// value "abc" with its quotes becomes &quot;abc&quot;.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One pass from left to right, so text that was escaped twice loses just one level: &amp;lt; gives
// &lt; and not <. An entity outside the table, such as &#10;, stays as it is.
std::string xmlUnescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (s.substr(i, entity.size()) == entity) {
          out += c;
          // One less than the entity's length, because the loop's own ++i steps over the last
          // character.
          i += entity.size() - 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i];
  }
  return out;
}

// The inner texts of every <tag>...</tag> in `xml`, in order (Route 53 answers do not nest a
// tag inside itself).
std::vector<std::string_view> elements(std::string_view xml, std::string_view tag) {
  // The closing > is part of the search text, so "HostedZone" does not match <HostedZones>. An
  // opening tag that carries attributes is not found either.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::vector<std::string_view> out;
  for (std::size_t pos = xml.find(open); pos != std::string_view::npos; pos = xml.find(open, pos)) {
    const std::size_t start = pos + open.size();
    const std::size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    // The views point into `xml`, so the caller must keep that text alive while it uses them.
    out.push_back(xml.substr(start, end - start));
    pos = end + close.size();
  }
  return out;
}

// Yields the first match, unescaped and copied. A missing tag and an empty one both give "", so
// callers can't tell them apart.
std::string element(std::string_view xml, std::string_view tag) {
  const auto all = elements(xml, tag);
  return all.empty() ? std::string() : xmlUnescape(all.front());
}

// A name without a TXT set comes back from recordSet with these defaults: not existing, kTTL and
// no values.
struct RecordSet {
  bool exists = false;
  std::int64_t ttl = kTTL;
  std::vector<std::string> values;  // as stored: quoted
};

// Both public methods run through change: zoneOf finds the zone, recordSet reads the current
// values, submit writes the new list and waitInSync follows an UPSERT. Each of these sends its
// requests through call, which signs them. The members are set in the constructor and only read
// afterwards; zones and record sets are looked up anew for every change.
class Route53 final : public DNSProvider {
 public:
  Route53(std::string_view baseURL, AWSCredentials credentials)
      : client_(baseURL, "", "", true), credentials_(std::move(credentials)) {
    // The signed host and path are those that curl sends for this base URL.
    std::string_view rest(client_.base());
    rest.remove_prefix(rest.find("://") + 3);
    const std::size_t slash = rest.find('/');
    host_ = std::string(rest.substr(0, slash));
    // User information belongs to the URL but not to the Host header, so it must not enter the
    // signature.
    if (const auto at = host_.rfind('@'); at != std::string::npos) host_.erase(0, at + 1);
    if (slash != std::string_view::npos) basePath_ = std::string(rest.substr(slash));
  }

  // The normalised name is what zoneOf and recordSet compare with. Presenting a value that is
  // already stored succeeds without a write.
  errs::Error Present(const lifecycle::Context& ctx, std::string_view fqdn, std::string_view value) override {
    const std::string name = NormalizeName(fqdn);
    if (errs::Error err = change(ctx, name, value, true); !err.ok()) return PresentFailed("route53", name, err);
    return {};
  }

  // Succeeds without a write when the value is already gone, so it can be repeated. If other
  // values remain, the UPSERT that keeps them is waited for like one from Present.
  errs::Error CleanUp(const lifecycle::Context& ctx, std::string_view fqdn, std::string_view value) override {
    const std::string name = NormalizeName(fqdn);
    if (errs::Error err = change(ctx, name, value, false); !err.ok()) return CleanUpFailed("route53", name, err);
    return {};
  }

 private:
  // One signed exchange; `path` below the API root, `query` raw.
  errs::Result<std::string> call(const lifecycle::Context& ctx, std::string_view method, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 const std::string& body) const {
    SigV4Request req;
    req.method = std::string(method);
    req.path = basePath_ + path;
    req.query = query;
    req.payload = body;
    // One timestamp serves the signed header, the credential scope and the header that is sent;
    // they have to agree or the signature does not match. It is taken anew for each call, so every
    // poll of a long wait carries a fresh signature.
    const std::string amzDate = AmzDate(std::chrono::system_clock::now());
    req.headers = {{"host", host_}, {"x-amz-date", amzDate}};
    // The token is signed as well as sent, so it must be added to both header lists under the same
    // condition.
    if (!credentials_.sessionToken.empty()) req.headers.emplace_back("x-amz-security-token", credentials_.sessionToken);
    const SigV4Signature sig = SignV4(credentials_, kSigningRegion, "route53", amzDate, req);

    drivers::http::Headers headers = {{"Host", host_}, {"X-Amz-Date", amzDate}, {"Authorization", sig.authorization}};
    if (!credentials_.sessionToken.empty()) headers.emplace_back("X-Amz-Security-Token", credentials_.sessionToken);
    std::string target = AWSURIEncode(path, true);
    // The URL gets the same encoded and sorted query text that SignV4 hashes. Building it in
    // another way here could make the two differ.
    const std::string q = AWSCanonicalQuery(query);
    if (!q.empty()) target += "?" + q;
    // The target leaves out basePath_, which is already part of the client's base URL; only the
    // signed path adds it. An empty body is sent as no body, while the signature covers the hash
    // of an empty payload.
    auto answer = client_.rawRequest(ctx, method, target, nullptr, "text/xml",
                                     body.empty() ? std::nullopt : std::optional<std::string_view>(body), headers);
    if (answer.ok()) return answer;
    // A refused signature's message repeats the signed headers, the session token among them.
    const std::vector<std::string> secrets = {credentials_.secretAccessKey, credentials_.sessionToken};
    const errs::Error& err = answer.error();
    const auto* h = drivers::http::AsHTTPError(err);
    // No HTTP answer to explain, for instance when the connection failed: the error is passed on
    // with the secrets removed.
    if (h == nullptr) return Redacted(err, secrets);
    // Route 53 explains a refusal in an XML error document.
    std::string code = element(h->Text, "Code");
    const std::string message = drivers::http::Sanitised(element(h->Text, "Message"), 120);
    // The code comes from the remote side, so it is used only if it is short and made of plain
    // identifier characters. Clearing it also drops the message, since the branch below then
    // reports neither.
    if (code.size() > 40 ||
        code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
            std::string::npos) {
      code.clear();
    }
    // Never the answer body itself: it reaches the certificate's last error.
    if (code.empty()) return Redacted(ExplainRefusal(WithoutAnswerBody(err, "")), secrets);
    return Redacted(ExplainRefusal(WithoutAnswerBody(err, message.empty() ? code : code + ": " + message)), secrets);
  }

  // Collects the public zones of all pages before choosing, because a longer match may stand on a
  // later page. `ids` and `names` grow together, so the index from LongestZone fits both.
  errs::Result<std::string> zoneOf(const lifecycle::Context& ctx, const std::string& fqdn) const {
    std::vector<std::string> ids;
    std::vector<std::string> names;
    std::string marker;
    for (int page = 0; page < kMaxPages; ++page) {
      std::vector<std::pair<std::string, std::string>> query;
      if (!marker.empty()) query.emplace_back("marker", marker);
      VYR_ASSIGN_OR_RETURN(auto answer, call(ctx, "GET", std::string(kAPI) + "/hostedzone", query, ""));
      for (std::string_view zone : elements(answer, "HostedZone")) {
        if (element(zone, "PrivateZone") == "true") continue;
        std::string id = element(zone, "Id");
        // The API gives the id as a path, and the callers build their own: "/hostedzone/Z1" loses
        // 12 characters and becomes "Z1".
        if (id.starts_with("/hostedzone/")) id.erase(0, 12);
        ids.push_back(id);
        names.push_back(element(zone, "Name"));
      }
      if (element(answer, "IsTruncated") != "true") break;
      marker = element(answer, "NextMarker");
      // Without a marker the next request would list the first page again, so a truncated answer
      // that lacks one ends the loop.
      if (marker.empty()) break;
    }
    const auto best = LongestZone(fqdn, names);
    if (!best) return NoZone(fqdn);
    return ids[*best];
  }

  errs::Result<RecordSet> recordSet(const lifecycle::Context& ctx, const std::string& zone,
                                    const std::string& fqdn) const {
    const std::string path = std::string(kAPI) + "/hostedzone/" + zone + "/rrset";
    // Name and type set where the list starts, so one item is enough to see whether the TXT set
    // exists.
    VYR_ASSIGN_OR_RETURN(auto answer, call(ctx, "GET", path, {{"maxitems", "1"}, {"name", fqdn}, {"type", "TXT"}}, ""));
    RecordSet set;
    for (std::string_view rrset : elements(answer, "ResourceRecordSet")) {
      // The list starts at the name; the first set may belong to a later name.
      if (NormalizeName(element(rrset, "Name")) != fqdn || element(rrset, "Type") != "TXT") continue;
      set.exists = true;
      const std::string ttl = element(rrset, "TTL");
      std::int64_t parsed = 0;
      const auto [end, ec] = std::from_chars(ttl.data(), ttl.data() + ttl.size(), parsed);
      // The TTL is taken only if the whole text is a positive number: "300" gives 300, while "" or
      // "60s" leaves kTTL in place.
      if (ec == std::errc() && end == ttl.data() + ttl.size() && parsed > 0) set.ttl = parsed;
      for (std::string_view v : elements(rrset, "Value")) set.values.push_back(xmlUnescape(v));
    }
    return set;
  }

  // Sends a single change holding the complete list of values, as an UPSERT replaces the whole
  // set. `fqdn` comes without its trailing dot, which is added in the body. `values` must already
  // carry their quotes; only XML escaping happens here.
  errs::Error submit(const lifecycle::Context& ctx, const std::string& zone, std::string_view action,
                     const std::string& fqdn, std::int64_t ttl, const std::vector<std::string>& values) const {
    std::string records;
    for (const auto& v : values) records += "<ResourceRecord><Value>" + xmlEscape(v) + "</Value></ResourceRecord>";
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ChangeResourceRecordSetsRequest xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">"
        "<ChangeBatch><Changes><Change><Action>" +
        std::string(action) + "</Action><ResourceRecordSet><Name>" + xmlEscape(fqdn) + ".</Name><Type>TXT</Type><TTL>" +
        std::to_string(ttl) + "</TTL><ResourceRecords>" + records +
        "</ResourceRecords></ResourceRecordSet></Change></Changes></ChangeBatch></ChangeResourceRecordSetsRequest>";
    VYR_ASSIGN_OR_RETURN(auto answer,
                         call(ctx, "POST", std::string(kAPI) + "/hostedzone/" + zone + "/rrset/", {}, body));
    // A DELETE is done once Route 53 has accepted it: nobody waits to see the value vanish.
    if (action != "UPSERT") return {};
    return waitInSync(ctx, element(answer, "Id"));
  }

  // Polls first and sleeps afterwards, so a change already in sync returns without delay. The id
  // "/change/C1" is cut to "C1" for the path.
  errs::Error waitInSync(const lifecycle::Context& ctx, std::string change) const {
    if (change.starts_with("/change/")) change.erase(0, 8);
    if (change.empty()) return UnexpectedAnswer("ChangeResourceRecordSets");
    for (int poll = 0; poll < kSyncPolls; ++poll) {
      VYR_ASSIGN_OR_RETURN(auto answer, call(ctx, "GET", std::string(kAPI) + "/change/" + change, {}, ""));
      if (element(answer, "Status") == "INSYNC") return {};
      // A sleep that is cut short means the context has ended, and its error is returned in place
      // of the timeout below.
      if (!ctx.sleepFor(kSyncInterval)) return ctx.err();
    }
    return errs::Newf("change {} is not in sync after {} s", change,
                      kSyncPolls * std::chrono::duration_cast<std::chrono::seconds>(kSyncInterval).count());
  }

  // Reads the set, then writes it back with one value more or less, so that other values under the
  // name survive. `rest` is the stored list without `value`, duplicates of it included.
  errs::Error change(const lifecycle::Context& ctx, const std::string& fqdn, std::string_view value,
                     bool adding) const {
    VYR_ASSIGN_OR_RETURN(auto zone, zoneOf(ctx, fqdn));
    VYR_ASSIGN_OR_RETURN(auto set, recordSet(ctx, zone, fqdn));
    std::vector<std::string> rest;
    bool present = false;
    for (const auto& v : set.values) {
      // Stored values are quoted and `value` is bare, so the quotes come off for the comparison.
      // `rest` keeps the stored form, ready to be sent back unchanged.
      if (Unquoted(v) == value) {
        present = true;
      } else {
        rest.push_back(v);
      }
    }
    if (adding) {
      if (present) return {};
      std::vector<std::string> values = set.values;
      values.push_back("\"" + std::string(value) + "\"");
      // An existing set keeps its own TTL; kTTL is for a newly created one.
      return submit(ctx, zone, "UPSERT", fqdn, set.exists ? set.ttl : kTTL, values);
    }
    if (!present) return {};
    // A DELETE must name the set exactly as it stands; other values stay through an UPSERT.
    if (rest.empty()) return submit(ctx, zone, "DELETE", fqdn, set.ttl, set.values);
    // With "a" and "b" stored, cleaning up "a" lands here and leaves "b"; cleaning up "b" after
    // that takes the DELETE above.
    return submit(ctx, zone, "UPSERT", fqdn, set.ttl, rest);
  }

  drivers::http::HTTPClient client_;
  AWSCredentials credentials_;
  // Sent as the Host header and signed as "host", with the port if the base URL names one.
  std::string host_;
  std::string basePath_;
};

}  // namespace

// Returns the error of the first variable that can't be used, before any provider is built. No
// request is sent here, so wrong credentials show only at the first Present or CleanUp.
errs::Result<std::unique_ptr<DNSProvider>> NewRoute53(const Variables& variables) {
  AWSCredentials credentials;
  VYR_ASSIGN_OR_RETURN(auto id, RequiredVariable(variables, "AWS_ACCESS_KEY_ID"));
  VYR_ASSIGN_OR_RETURN(auto secret, RequiredVariable(variables, "AWS_SECRET_ACCESS_KEY"));
  credentials.accessKeyID = id;
  credentials.secretAccessKey = secret;
  // Left empty for long-term keys, in which case call adds no token header.
  credentials.sessionToken = OptionalVariable(variables, "AWS_SESSION_TOKEN", "");
  VYR_ASSIGN_OR_RETURN(auto base, BaseURLVariable(variables, "ROUTE53_BASE_URL", "https://route53.amazonaws.com"));
  return std::unique_ptr<DNSProvider>(std::make_unique<Route53>(base, std::move(credentials)));
}

}  // namespace vyr::acme::providers
