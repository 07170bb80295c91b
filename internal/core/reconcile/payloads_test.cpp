/*
 * Fixes the exact JSON text of the payload kinds and checks that the text reads back without loss.
 * Sample payloads go through Golden, which encodes them, compares the bytes with a written-out
 * text and decodes the result into an equal record. Separate tests cover what this round trip does
 * not reach: the rate-limit map value, lenient reading, the text of read failures and the order of
 * error-file keys. A changed member name, order or omission rule shows up here as a changed golden
 * text.
 */
#include "internal/core/reconcile/payloads.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

namespace vyr::core::reconcile {
namespace {

// The option members of a backend that sets none of them. They are written even when zero, false
// or empty, so they belong in the golden text. The text has no comma at either end; the caller
// adds what surrounds it.
const char* kZeroOptions =
    "\"timeout_connect_ms\":0,\"timeout_server_ms\":0,\"timeout_queue_ms\":0,\"timeout_http_request_ms\":0,"
    "\"timeout_keep_alive_ms\":0,\"timeout_tunnel_ms\":0,\"retries\":0,\"redispatch\":false,\"http_reuse\":\"\","
    "\"compression\":false,\"cookie_name\":\"\",\"check_interval_ms\":0,\"check_fall\":0,\"check_rise\":0,"
    "\"hash_consistent\":false";

// Fills the backend so that one golden text meets several encoding rules at once: nested lists, a
// map with number keys, escaped characters, and members left out when empty.
BackendPayload OwnTargetBackend() {
  BackendPayload b;
  b.Name = "vyr_host_app_example_com";
  b.Balance = "roundrobin";
  b.Server = {{"target", "10.0.0.5", 8080, 100, false, "ready", 0}};
  b.Protocol = "https";
  b.TLSMode = "pinned";
  b.TargetCertificateFile = "/etc/haproxy/general/vyr_pin_app_example_com.pem";
  b.TargetCertificateName = "app.internal";
  b.Header = {{"request", "X-A", "<b>&"}};
  // The 0 and the empty text in this rule have no member in the golden text, which shows that
  // these two are left out when unset.
  b.PathRules = {{{"app.example.com"},
                  "prefix",
                  "/admin",
                  "restrict",
                  0,
                  "office",
                  "and",
                  "",
                  "/etc/haproxy/general/vyr_err_1_forbidden_internal.http"}};
  // Given out of order on purpose: the golden text must list 401, 404, 503.
  b.ErrorFiles = {{404, "/g/404"}, {401, "/g/401"}, {503, "/g/503"}};
  b.TimeoutTunnelMs = 3600000;
  b.WAFEnabled = true;
  b.WAFMode = "block";
  b.WAFSQLi = true;
  return b;
}

// Sets no server and no option, so the text shows how an otherwise empty backend is written.
BackendPayload ErrorBackend() {
  BackendPayload b;
  b.Name = "vyr_err_1_not_found";
  b.ErrorReturn = drivers::ErrorReturn{404, "/etc/haproxy/general/vyr_err_1_not_found.http"};
  return b;
}

// The key is the same for each object, which is why the failure texts below name "bind/k".
domain::ManagedObject Object(std::string kind, std::string payload) {
  domain::ManagedObject o;
  o.Kind = std::move(kind);
  o.Key = "k";
  o.Payload = std::move(payload);
  return o;
}

// Encodes, compares with the golden text, and reads it back into an equal record.
template <typename P>
void Golden(const P& payload, const std::string& want, const char* kind) {
  const std::string got = Encode(payload);
  EXPECT_EQ(got, want) << kind;
  // A second encoding of the same value must give the same bytes, since a differing text would
  // make an unchanged object look changed.
  EXPECT_EQ(Encode(payload), got) << kind << ": two encodings differ";
  P back;
  ASSERT_OK(Decode(Object(kind, got), back)) << kind;
  // Members that Encode left out must come back as their defaults, or this comparison fails.
  EXPECT_EQ(back, payload) << kind;
}

TEST(Payloads, GoldenBackendOwnTarget) {
  Golden(OwnTargetBackend(),
         std::string(
             "{\"name\":\"vyr_host_app_example_com\",\"balance\":\"roundrobin\",\"check_http\":false,"
             "\"check_uri\":\"\",\"server\":[{\"name\":\"target\",\"address\":\"10.0.0.5\",\"port\":8080,"
             "\"weight\":100,\"backup\":false,\"state\":\"ready\",\"max_connections\":0}],\"protocol\":\"https\","
             "\"tls_mode\":\"pinned\",\"target_certificate_file\":\"/etc/haproxy/general/vyr_pin_app_example_com.pem\","
             "\"target_certificate_name\":\"app.internal\",\"header\":[{\"direction\":\"request\",\"name\":\"X-A\","
             "\"value\":\"\\u003cb\\u003e\\u0026\"}],\"path_rules\":[{\"hosts\":[\"app.example.com\"],"
             "\"match\":\"prefix\",\"path\":\"/admin\",\"action\":\"restrict\",\"group\":\"office\",\"mode\":\"and\","
             "\"internal_file\":\"/etc/haproxy/general/vyr_err_1_forbidden_internal.http\"}],"
             "\"error_files\":{\"401\":\"/g/401\",\"404\":\"/g/404\",\"503\":\"/g/503\"},"
             "\"timeout_connect_ms\":0,\"timeout_server_ms\":0,\"timeout_queue_ms\":0,\"timeout_http_request_ms\":0,"
             "\"timeout_keep_alive_ms\":0,\"timeout_tunnel_ms\":3600000,\"retries\":0,\"redispatch\":false,"
             "\"http_reuse\":\"\",\"compression\":false,\"cookie_name\":\"\",\"check_interval_ms\":0,"
             "\"check_fall\":0,\"check_rise\":0,\"hash_consistent\":false,\"waf_enabled\":true,"
             "\"waf_mode\":\"block\",\"waf_sqli\":true}"),
         "backend");
}

// A backend without servers writes null and not an empty list, and the members of error_return
// keep their capital first letter. The WAF members are missing here because they are off.
TEST(Payloads, GoldenErrorBackendHasNullServerAndErrorReturn) {
  Golden(ErrorBackend(),
         std::string("{\"name\":\"vyr_err_1_not_found\",\"balance\":\"\",\"check_http\":false,\"check_uri\":\"\","
                     "\"server\":null,\"protocol\":\"\",\"tls_mode\":\"\",\"error_return\":{\"Status\":404,"
                     "\"File\":\"/etc/haproxy/general/vyr_err_1_not_found.http\"},") +
             kZeroOptions + "}",
         "backend");
}

TEST(Payloads, GoldenSmallKinds) {
  Golden(RoutePayload{"app.example.com:8443", "vyr_pool_web"},
         "{\"host\":\"app.example.com:8443\",\"backend\":\"vyr_pool_web\"}", "route");
  Golden(ErrorRoutePayload{"default:not_found", "vyr_err_1_not_found"},
         "{\"key\":\"default:not_found\",\"backend\":\"vyr_err_1_not_found\"}", "error_route");
  Golden(ErrorPagePayload{"vyr_err_1_timeout.http", "HTTP/1.1 504 Gateway Timeout\r\n\r\n<p>a&b\xE2\x80\xA8</p>"},
         "{\"name\":\"vyr_err_1_timeout.http\",\"response\":\"HTTP/1.1 504 Gateway Timeout\\r\\n\\r\\n"
         "\\u003cp\\u003ea\\u0026b\\u2028\\u003c/p\\u003e\"}",
         "error_page");
  Golden(IPGroupPayload{"office", std::vector<std::string>{"10.0.0.0/8"}, {"office:dTpw"}},
         "{\"name\":\"office\",\"cidrs\":[\"10.0.0.0/8\"],\"auth_tokens\":[\"office:dTpw\"]}", "ipgroup");
  // An absent network list is written as null and an empty one as [], so the two states stay apart
  // after reading back. Empty auth tokens and entries are left out altogether.
  Golden(IPGroupPayload{"broken", std::nullopt, {}}, "{\"name\":\"broken\",\"cidrs\":null}", "ipgroup");
  Golden(IPGroupPayload{"none", std::vector<std::string>{}, {}}, "{\"name\":\"none\",\"cidrs\":[]}", "ipgroup");
  Golden(BindPayload{8443, true, "/etc/haproxy/certs/", "h2,http/1.1"},
         "{\"port\":8443,\"ssl\":true,\"ssl_certificate\":\"/etc/haproxy/certs/\",\"alpn\":\"h2,http/1.1\"}", "bind");
  Golden(RecordPayload{"app.example.com", "A", {"192.0.2.1", "192.0.2.2"}, 300},
         "{\"name\":\"app.example.com\",\"type\":\"A\",\"values\":[\"192.0.2.1\",\"192.0.2.2\"],\"ttl_seconds\":300}",
         "record");
  Golden(CertPayload{"vyr_example.pem", 7, "AB:CD", "01", ""},
         "{\"name\":\"vyr_example.pem\",\"certificate_id\":7,\"fingerprint\":\"AB:CD\",\"serial_number\":\"01\"}",
         "cert");
  // A pinned CA still writes its zero certificate id and empty fingerprint; only content_pem is
  // left out when empty, as in the case above.
  Golden(CertPayload{"vyr_pin_a.pem", 0, "", "02", "-----BEGIN CERTIFICATE-----\n"},
         "{\"name\":\"vyr_pin_a.pem\",\"certificate_id\":0,\"fingerprint\":\"\",\"serial_number\":\"02\","
         "\"content_pem\":\"-----BEGIN CERTIFICATE-----\\n\"}",
         "pinned_ca");
  Golden(RateLimitPayload{"a.example", 50, "office", "fh", "and", "4"},
         "{\"host\":\"a.example\",\"limit\":50,\"ip_group\":\"office\",\"flags\":\"fh\",\"auth_mode\":\"and\","
         "\"error_profile\":\"4\"}",
         "ratelimit");
  // Limit, ip_group and flags are written even when empty, while auth_mode and error_profile are
  // dropped.
  Golden(RateLimitPayload{"a.example", 0, "", "s", "", ""},
         "{\"host\":\"a.example\",\"limit\":0,\"ip_group\":\"\",\"flags\":\"s\"}", "ratelimit");
}

// The parts are limit, group, flags, mode and profile. A mode of ip_only is dropped at the end, as
// in "0/office/", but must be spelled out when a profile follows, so that the profile stays in
// fifth place: "0///ip_only/3".
TEST(Payloads, RateLimitValue) {
  struct Case {
    RateLimitPayload p;
    const char* want;
  } cases[] = {
      {{"h", 50, "", "fh", "", ""}, "50//fh"},
      {{"h", 0, "office", "", "basic_only", ""}, "0/office//basic_only"},
      {{"h", 0, "office", "", "ip_only", ""}, "0/office/"},
      {{"h", 0, "", "", "", "3"}, "0///ip_only/3"},
      {{"h", 10, "office", "fhs", "or", "3"}, "10/office/fhs/or/3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.Value(), c.want) << c.want;
}

TEST(Payloads, DecodeIsLenient) {
  RoutePayload r;
  ASSERT_OK(Decode(Object("route", R"({"Backend":"b","extra":1,"HOST":"h"})"), r));
  EXPECT_EQ(r, (RoutePayload{"h", "b"}));
  BackendPayload b;
  // The map key "502" arrives as text and must be found under the number 502.
  ASSERT_OK(Decode(Object("backend", R"({"error_return":{"status":503,"file":"/f"},"ERROR_FILES":{"502":"/x"}})"), b));
  ASSERT_TRUE(b.ErrorReturn);
  EXPECT_EQ(b.ErrorReturn->Status, 503);
  EXPECT_EQ(b.ErrorFiles.at(502), "/x");
}

TEST(Payloads, DecodeFailureNamesTheObjectAndKeepsWhatWasRead) {
  struct Case {
    const char* payload;
    const char* wantPrefix;
  } cases[] = {
      {"", "desired state of bind/k is unreadable: "},
      {"[1]", "desired state of bind/k is unreadable: json: cannot unmarshal array"},
      {R"({"ssl":true,"port":"x"})", "desired state of bind/k is unreadable: json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    BindPayload p;
    auto err = Decode(Object("bind", c.payload), p);
    ASSERT_FALSE(err.ok()) << c.payload;
    // Searching backwards from position 0 can only match at the start, so this is a prefix check
    // that leaves the end of the cause open.
    EXPECT_EQ(err.text().rfind(c.wantPrefix, 0), 0u) << err.text();
  }
  BindPayload p;
  // The ssl member stands before the faulty port, so it has been read when decoding stops and must
  // survive in the output.
  ASSERT_FALSE(Decode(Object("bind", R"({"ssl":true,"port":"x"})"), p).ok());
  EXPECT_TRUE(p.SSL);
}

// Keys sort as text, so "1000" comes before "404" and "404" before "99", where number order would
// be 99, 404, 1000. Codes of three digits sort alike both ways and would not show the difference.
TEST(Payloads, ErrorFileKeysFollowTheirText) {
  BackendPayload b;
  b.ErrorFiles = {{404, "a"}, {1000, "b"}, {99, "c"}};
  const std::string s = Encode(b);
  EXPECT_NE(s.find(R"("error_files":{"1000":"b","404":"a","99":"c"})"), std::string::npos) << s;
}

}  // namespace
}  // namespace vyr::core::reconcile
