// The Route 53 API: XML in and out, every request checked against its SigV4 signature the
// way AWS does (an unknown key id and a wrong signature are refused with 403).
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <regex>

#include "tests/fakes/dnsproviders/fake_dns.hpp"

namespace vyr::fakes {
namespace {

// Lower case, high half of the byte first: 0xAF gives "af". The signature check compares text, so
// the case matters.
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0x0F];
  }
  return out;
}

std::string sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex(d, sizeof d);
}

// Returns the 32 raw bytes, not hex, because each result is the key of the next step when the
// signing key is derived. The length is passed on since the bytes may include zeros.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), d, &n);
  return std::string(reinterpret_cast<const char*>(d), n);
}

// The text of the first such element, or "" when either tag is missing. For "<TTL>60</TTL>" the
// opening tag is at 0, the text starts at 0 + 3 + 2 = 5, the closing tag is at 7, and the result
// is "60". An opening tag with attributes is not found.
std::string between(const std::string& s, const std::string& tag) {
  const auto a = s.find("<" + tag + ">");
  if (a == std::string::npos) return "";
  const auto start = a + tag.size() + 2;
  const auto b = s.find("</" + tag + ">", start);
  return b == std::string::npos ? "" : s.substr(start, b - start);
}

std::vector<std::string> all(const std::string& s, const std::string& tag) {
  std::vector<std::string> out;
  // The closing bracket is part of the search text, so looking for "Change" does not stop at
  // "<Changes>" or "<ChangeBatch>".
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  for (auto a = s.find(open); a != std::string::npos; a = s.find(open, a + 1)) {
    const auto start = a + open.size();
    const auto b = s.find(close, start);
    if (b == std::string::npos) break;
    out.push_back(s.substr(start, b - start));
  }
  return out;
}

// "&amp;" has to come last: "&amp;quot;" must end as "&quot;", and would become a bare quote if
// the ampersand were restored first. Each search goes on behind the replaced text, so "&amp;amp;"
// is unescaped once, to "&amp;".
std::string xmlUnescape(std::string s) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&quot;", "\""},
                                 {"&lt;", "<"},
                                 {"&gt;", ">"},
                                 {"&apos;", "'"},
                                 {"&amp;", "&"}}) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  }
  return s;
}

Response awsError(int status, const std::string& code, const std::string& message) {
  return Response::Text(
      status,
      "<?xml version=\"1.0\"?>\n<ErrorResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">"
      "<Error><Type>Sender</Type><Code>" +
          code + "</Code><Message>" + message + "</Message></Error><RequestId>fake</RequestId></ErrorResponse>",
      "text/xml");
}

constexpr const char* kNS = "https://route53.amazonaws.com/doc/2013-04-01/";

// The constructor registers the handlers, which read zones_ and records_ when a request comes in,
// so zones added later are seen. A request first passes check(); its error code is left in
// refusal_, from which the refusal handler builds the answer. Accepted changes are written through
// replaceValues, so the base class counts them and calls the hook.
class FakeRoute53 final : public FakeDNSProvider {
 public:
  explicit FakeRoute53(FakeCredential c) : FakeDNSProvider(std::move(c)) {
    server_.onAuthorize([this](const Request& r) {
      refusal_ = check(r);
      return refusal_.empty();
    });
    server_.onUnauthorized([this](const Request&) {
      if (refusal_ == "InvalidClientTokenId") {
        return awsError(403, refusal_, "The security token included in the request is invalid.");
      }
      return awsError(403, refusal_, "The request signature we calculated does not match the signature you provided.");
    });
    server_.onNotFound([](const Request&) { return awsError(404, "UnknownOperationException", "Unknown operation"); });
    server_.route("GET", "/2013-04-01/hostedzone", [this](const Request&) {
      std::string zones;
      for (const auto& z : zones_) {
        zones += "<HostedZone><Id>/hostedzone/" + z.id + "</Id><Name>" + z.name +
                 ".</Name><CallerReference>fake</CallerReference><Config><PrivateZone>false</PrivateZone></Config>"
                 "<ResourceRecordSetCount>2</ResourceRecordSetCount></HostedZone>";
      }
      // A private zone of the same name must never be chosen.
      for (const auto& z : zones_) {
        // The private twin of zone "z1000" has the id "Pz1000", which zoneByID does not know. A
        // client that picks it gets a 404 on its next call.
        zones += "<HostedZone><Id>/hostedzone/P" + z.id + "</Id><Name>" + z.name +
                 ".</Name><CallerReference>fake</CallerReference><Config><PrivateZone>true</PrivateZone></Config>"
                 "<ResourceRecordSetCount>2</ResourceRecordSetCount></HostedZone>";
      }
      return Response::Text(200,
                            std::string("<?xml version=\"1.0\"?>\n<ListHostedZonesResponse xmlns=\"") + kNS +
                                "\"><HostedZones>" + zones +
                                "</HostedZones><IsTruncated>false</IsTruncated><MaxItems>100</MaxItems>"
                                "</ListHostedZonesResponse>",
                            "text/xml");
    });
    server_.route("GET", "/2013-04-01/hostedzone/([^/]+)/rrset", [this](const Request& r) {
      const FakeZone* z = zoneByID(r.captures[0]);
      if (z == nullptr) return awsError(404, "NoSuchHostedZone", "No hosted zone found with ID: " + r.captures[0]);
      // Route 53 lists from the given name on; the first set may belong to a later name.
      const std::string name = FakeDNSName(r.param("name").value_or(""));
      std::vector<std::string> names;
      // Names are compared as plain strings. With a.example.com and b.example.com stored, a
      // request for aa.example.com is answered with b.example.com, so a client has to check the
      // name it gets back. A request without a name starts at the first one.
      for (const auto* rec : recordsOf(z->id, "")) {
        if (rec->name >= name) names.push_back(rec->name);
      }
      std::sort(names.begin(), names.end());
      std::string sets;
      if (!names.empty()) {
        // names.front() came from a record of this zone, so recs has at least one entry and
        // recs.front() is valid. Its TTL stands for the set, as replaceValues gives all values of
        // a name the same one.
        const auto recs = recordsOf(z->id, names.front());
        std::string values;
        for (const auto* rec : recs)
          values += "<ResourceRecord><Value>&quot;" + rec->value + "&quot;</Value></ResourceRecord>";
        sets = "<ResourceRecordSet><Name>" + names.front() + ".</Name><Type>TXT</Type><TTL>" +
               std::to_string(recs.front()->ttl) + "</TTL><ResourceRecords>" + values +
               "</ResourceRecords></ResourceRecordSet>";
      }
      return Response::Text(200,
                            std::string("<?xml version=\"1.0\"?>\n<ListResourceRecordSetsResponse xmlns=\"") + kNS +
                                "\"><ResourceRecordSets>" + sets +
                                "</ResourceRecordSets><IsTruncated>false</IsTruncated><MaxItems>1</MaxItems>"
                                "</ListResourceRecordSetsResponse>",
                            "text/xml");
    });
    // A change is PENDING when submitted and INSYNC from the first look on.
    server_.route("GET", "/2013-04-01/change/C([0-9]+)", [this](const Request& r) {
      // Ids run from C1 up to the current count: after two accepted batches C2 is known and C3
      // gets a 404.
      if (std::stoi(r.captures[0]) > changes_)
        return awsError(404, "NoSuchChange", "A change with the specified change ID does not exist.");
      return Response::Text(200,
                            std::string("<?xml version=\"1.0\"?>\n<GetChangeResponse xmlns=\"") + kNS +
                                "\"><ChangeInfo><Id>/change/C" + r.captures[0] +
                                "</Id><Status>INSYNC</Status><SubmittedAt>2026-12-16T12:00:00Z</SubmittedAt>"
                                "</ChangeInfo></GetChangeResponse>",
                            "text/xml");
    });
    server_.route("POST", "/2013-04-01/hostedzone/([^/]+)/rrset/", [this](const Request& r) {
      const FakeZone* z = zoneByID(r.captures[0]);
      if (z == nullptr) return awsError(404, "NoSuchHostedZone", "No hosted zone found with ID: " + r.captures[0]);
      const auto changes = all(r.body, "Change");
      if (changes.empty()) return awsError(400, "InvalidInput", "no changes");
      for (const auto& change : changes) {
        const std::string action = between(change, "Action");
        const std::string name = FakeDNSName(between(change, "Name"));
        // The dot in front of the zone name keeps "badexample.com" out of the zone "example.com".
        if (between(change, "Type") != "TXT" || !(name == z->name || name.ends_with("." + z->name))) {
          return awsError(400, "InvalidChangeBatch", "RRSet does not belong to the zone");
        }
        int ttl = 0;
        try {
          // A missing TTL element arrives here as "", on which std::stoi throws.
          ttl = std::stoi(between(change, "TTL"));
        } catch (const std::exception&) {
          return awsError(400, "InvalidInput", "TTL is required");
        }
        std::vector<std::string> values;
        for (const auto& v : all(change, "Value")) {
          std::string text = xmlUnescape(v);
          // "&quot;abc&quot;" is unescaped to "abc" in quotes and stored without them. The size
          // test catches a lone quote, which would pass as both front and back.
          if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
            return awsError(400, "InvalidChangeBatch", "Invalid Resource Record: TXT values must be quoted");
          }
          values.push_back(text.substr(1, text.size() - 2));
        }
        if (action == "UPSERT") {
          if (values.empty()) return awsError(400, "InvalidInput", "ResourceRecords required");
          // The set is replaced as a whole: with a stored, an UPSERT of b alone removes a. To add
          // a value, a client has to send the old ones too.
          replaceValues(z->id, name, values, ttl);
        } else if (action == "DELETE") {
          // A DELETE must name the complete set and its TTL. With a and b stored at 60, deleting a
          // alone is refused, while b and a at 60 is accepted, since both lists are sorted before
          // they are compared.
          std::vector<std::string> current;
          int currentTTL = 0;
          for (const auto* rec : recordsOf(z->id, name)) {
            current.push_back(rec->value);
            currentTTL = rec->ttl;
          }
          std::sort(current.begin(), current.end());
          std::sort(values.begin(), values.end());
          if (current.empty() || current != values || currentTTL != ttl) {
            return awsError(400, "InvalidChangeBatch",
                            "Tried to delete resource record set but it was not found or the values do not match");
          }
          replaceValues(z->id, name, {}, ttl);
        } else {
          return awsError(400, "InvalidInput", "unsupported action");
        }
      }
      // The number goes up once per accepted request, not once per Change in it.
      return Response::Text(200,
                            std::string("<?xml version=\"1.0\"?>\n<ChangeResourceRecordSetsResponse xmlns=\"") + kNS +
                                "\"><ChangeInfo><Id>/change/C" + std::to_string(++changes_) +
                                "</Id><Status>PENDING</Status>"
                                "<SubmittedAt>2026-12-16T12:00:00Z</SubmittedAt></ChangeInfo>"
                                "</ChangeResourceRecordSetsResponse>",
                            "text/xml");
    });
  }

 private:
  // "" when the request carries a valid signature; the AWS error code otherwise.
  std::string check(const Request& r) const {
    // The whole header must fit, including the comma and space between its parts and 64 lower-case
    // hex digits. Later steps rely on this: the date has eight digits and the signed header list
    // is not empty.
    static const std::regex kAuth(
        R"(AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64}))");
    std::smatch m;
    const std::string auth = r.header("authorization");
    if (!std::regex_match(auth, m, kAuth)) return "IncompleteSignature";
    if (m[1] != credential_.accessKeyID) return "InvalidClientTokenId";
    const std::string date = m[2], region = m[3], service = m[4], signedHeaders = m[5];
    const std::string amzDate = r.header("x-amz-date");
    // Semicolons at both ends let the search match whole names: "host;x-amz-date" becomes
    // ";host;x-amz-date;", whereas "x-host" does not count as "host".
    const std::string list = ";" + signedHeaders + ";";
    if (list.find(";host;") == std::string::npos || list.find(";x-amz-date;") == std::string::npos) {
      return "SignatureDoesNotMatch";
    }
    // The date in the credential scope must be the first eight characters of x-amz-date, as both
    // go into the signed text.
    if (region != "us-east-1" || service != "route53" || !amzDate.starts_with(date)) return "SignatureDoesNotMatch";

    // SigV4 signs the query in sorted order, whatever order it was sent in: "type=TXT&name=a"
    // becomes "name=a&type=TXT". The parts are used as they stand in r.query.
    std::vector<std::string> query;
    for (std::size_t start = 0; start < r.query.size();) {
      auto end = r.query.find('&', start);
      if (end == std::string::npos) end = r.query.size();
      query.push_back(r.query.substr(start, end - start));
      start = end + 1;
    }
    std::sort(query.begin(), query.end());
    std::string canonicalQuery;
    for (const auto& q : query) canonicalQuery += (canonicalQuery.empty() ? "" : "&") + q;
    std::string canonicalHeaders;
    // Headers follow the order of the signed list, one "name:value" line each. The last name ends
    // at size(), which puts start past it and ends the loop.
    for (std::size_t start = 0; start <= signedHeaders.size();) {
      auto end = signedHeaders.find(';', start);
      if (end == std::string::npos) end = signedHeaders.size();
      const std::string name = signedHeaders.substr(start, end - start);
      canonicalHeaders += name + ":" + r.header(name) + "\n";
      start = end + 1;
    }
    // Each header line already ends in a newline, so the extra one makes the blank line SigV4
    // requires before the signed list. The body's hash is computed here, so a changed body changes
    // the signature.
    const std::string canonical = r.method + "\n" + r.path + "\n" + canonicalQuery + "\n" + canonicalHeaders + "\n" +
                                  signedHeaders + "\n" + sha256Hex(r.body);
    const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
    const std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonical);
    // Read from the inside out: the secret signs the date, and each result then keys the region,
    // the service and the closing word.
    const std::string key = hmac(hmac(hmac(hmac("AWS4" + credential_.secretAccessKey, date), region), service),
                                 "aws4_request");
    const std::string mac = hmac(key, toSign);
    if (hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()) != m[6].str()) {
      return "SignatureDoesNotMatch";
    }
    return "";
  }

  // Set by each authorization and read by the refusal handler right after; empty once a request is
  // accepted.
  std::string refusal_;
  int changes_ = 0;
};

}  // namespace

std::unique_ptr<FakeDNSProvider> NewFakeRoute53(FakeCredential c) {
  return std::make_unique<FakeRoute53>(std::move(c));
}

}  // namespace vyr::fakes
