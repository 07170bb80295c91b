// Every configuration VYR can write through the driver is accepted by the real HAProxy:
// each commit on the fake node is checked with `haproxy -c`, and so is the final state with
// its maps, certificates and files.

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include "internal/core/errorpages/errorpages.hpp"
#include "internal/drivers/haproxy/haproxy.hpp"
#include "internal/drivers/haproxy_paths/quoting.hpp"
#include "internal/i18n/message.hpp"
#include "internal/lifecycle/context.hpp"
#include "tests/haproxy/checked_driver_test_support.hpp"
#include "tests/haproxy/node.hpp"

namespace vyr::tests::haproxy {
namespace {

using drivers::Backend;
using drivers::HeaderRule;
using drivers::PathRule;
using drivers::Server;

constexpr const char* kGeneral = "/etc/haproxy/general/";

// Tests write through driver_ and read the verdict from node_, both inherited from
// CheckedDriverTest. Applied objects pile up on the node during a test, so the closing
// expectAccepted() judges them together, including how they fit with stored maps and files.
class Matrix : public CheckedDriverTest {
 protected:
  // Uses EXPECT rather than ASSERT, so a loop over many combinations goes on after one refusal;
  // the backend name in the message tells which combination failed.
  void apply(const Backend& b) {
    auto err = driver_.ApplyBackend(ctx_, b);
    EXPECT_OK(err) << b.Name << ": " << err.text();
  }
  // An error page as the planner stores it: a whole HTTP response.
  std::string page(int status, const std::string& name) {
    // For name "not_found" the file is vyr_err_1_not_found.http and the returned path is
    // /etc/haproxy/general/vyr_err_1_not_found.http. The file is stored before the path is handed
    // out, so a backend that uses the path never names a file that is still to be written. The
    // same status and name store the same content again.
    const std::string file = "vyr_err_1_" + name + ".http";
    EXPECT_OK(driver_.SetGeneralFile(ctx_, file, core::errorpages::Response(status, "<p>" + name + "</p>")));
    return kGeneral + file;
  }
  // check() returns the checker's output, and an empty string means acceptance. On failure the
  // text is printed, as it is the only hint at which line was refused.
  void expectAccepted() {
    const std::string out = node_.check();
    EXPECT_EQ(out, "") << out;
  }

  // Gives a plain ready server of weight 100; tests that need other weights, limits or states
  // change the fields afterwards.
  static Server server(std::string name, std::string address, std::int64_t port) {
    Server s;
    s.Name = std::move(name);
    s.Address = std::move(address);
    s.Port = port;
    s.Weight = 100;
    s.State = "ready";
    return s;
  }
};

TEST_F(Matrix, BackendOptions) {
  // Four balance values times five reuse values give 20 backends. The empty string stands for an
  // unset option and is spelled out in the name, as in vyr_pool_default_none, so that each
  // combination keeps a name of its own.
  for (const char* balance : {"", "roundrobin", "leastconn", "source"}) {
    for (const char* reuse : {"", "safe", "never", "always", "aggressive"}) {
      Backend b;
      b.Name = std::string("vyr_pool_") + (*balance ? balance : "default") + "_" + (*reuse ? reuse : "none");
      b.Balance = balance;
      b.Reuse = reuse;
      b.Server = {server("web1", "10.0.0.1", 80)};
      apply(b);
    }
  }
  Backend b;
  b.Name = "vyr_pool_everything";
  b.CheckHTTP = true;
  // After C++ escapes the value holds a space, #, $, both quotes, a backslash and a percent sign.
  // HAProxy's configuration reader gives such characters a meaning of their own: a bare space ends
  // a word and a bare # starts a comment, so the value must arrive quoted.
  b.CheckURI = "/health check?a=1&b=$HOME#frag'\"\\%";
  b.TimeoutConnectMs = 5000;
  b.TimeoutServerMs = 30000;
  b.TimeoutQueueMs = 1000;
  b.TimeoutHTTPRequestMs = 2000;
  b.TimeoutKeepAliveMs = 3000;
  b.TimeoutTunnelMs = 60000;
  b.Retries = 3;
  b.Redispatch = true;
  b.Compression = true;
  // The blanks around the name are deliberate input: a cookie name with outer spaces must still
  // lead to a valid configuration.
  b.CookieName = " SRV ";
  b.CheckIntervalMs = 2000;
  b.CheckFall = 3;
  b.CheckRise = 2;
  b.HashConsistent = true;
  // The three servers cover a name with special characters, a host name instead of an address, and
  // an IPv6 address whose own colons must not be mistaken for the port separator.
  b.Server = {server("web 1#$'\"", "10.0.0.1", 8080), server("web-2", "web.internal", 8081),
              server("v6", "2001:db8::5", 443)};
  // Zero is a valid weight in HAProxy: the server stays configured but gets no share of balanced
  // traffic. It must not be confused with an unset weight.
  b.Server[0].Weight = 0;
  b.Server[0].MaxConnections = 100;
  b.Server[1].Backup = true;
  b.Server[2].State = "maint";
  apply(b);
  Backend empty;
  empty.Name = "vyr_pool_";  // a pool whose name had no letters; no members
  apply(empty);
  expectAccepted();
}

TEST_F(Matrix, ServerProtocols) {
  const auto ca = fakes::SelfSignedIdentity();
  // Only the certificate is stored, without its private key. This comes before the loop because
  // HAProxy refuses a configuration that names a certificate file it cannot load.
  ASSERT_OK(driver_.SetGeneralFile(ctx_, "vyr_pin_app_example.pem", ca.certificatePEM));
  // Three modes, each with and without gRPC, give six backends, from vyr_host_tls_none to
  // vyr_host_tls_pinned_grpc.
  for (const char* mode : {"", "system", "pinned"}) {
    for (bool grpc : {false, true}) {
      Backend b;
      b.Name = std::string("vyr_host_tls_") + (*mode ? mode : "none") + (grpc ? "_grpc" : "");
      b.Protocol = "https";
      b.TLSMode = mode;
      // mode is a const char*, so a bare == would compare pointers; the string_view makes it
      // compare text.
      if (std::string_view(mode) == "pinned") {
        b.TargetCertificateFile = std::string(kGeneral) + "vyr_pin_app_example.pem";
        b.TargetCertificateName = "app internal $x \"q\" #1";
      }
      b.GRPC = grpc;
      b.Server = {server("target", "10.0.0.9", 443)};
      apply(b);
    }
  }
  Backend plain;
  plain.Name = "vyr_host_plain";
  plain.Protocol = "http";
  plain.TLSMode = "system";  // without https the mode has no effect
  plain.Server = {server("target", "10.0.0.9", 80)};
  apply(plain);
  expectAccepted();
}

TEST_F(Matrix, PathRulesAndRestrictModes) {
  const std::string internal = page(403, "forbidden_internal");
  // All rules go into one backend: per match kind 4 deny, 4 redirect and 10 restrict rules, so 3 x
  // 18 = 54, plus the six added after the loops.
  std::vector<PathRule> rules;
  for (const char* match : {"exact", "prefix", "regex"}) {
    // The raw string keeps the backslash before the dot, so the pattern matches /adm/7.php and
    // /admin/12.php. It also brings parentheses, brackets and a dollar sign into the
    // configuration.
    const std::string path = std::string(match) == "regex" ? R"(^/adm(in)?/[0-9]+\.php$)" : "/admin";
    for (std::int64_t status : {403, 404, 410, 500}) {
      PathRule r = rule(match, path, "deny", status);
      // Only the 403 rule carries a page file; 404, 410 and 500 cover deny rules without one.
      if (status == 403) r.InternalFile = internal;
      rules.push_back(r);
    }
    for (std::int64_t status : {301, 302, 307, 308}) {
      PathRule r = rule(match, path, "redirect", status);
      // The 301 target is an absolute URL with an encoded percent sign, a $ and a fragment; the
      // other statuses use a plain path.
      r.Location = status == 301 ? "https://shop.example/new?x=50%25&y=$HOME#top" : "/moved";
      rules.push_back(r);
    }
    for (const char* mode : {"ip_only", "and", "or", "basic_only", ""}) {
      for (bool withPage : {false, true}) {
        PathRule r = rule(match, path, "restrict");
        // The awkward group name is used with ip_only alone; the other modes, including the empty
        // one, look up "office".
        r.Group = std::string(mode) == "ip_only" ? "o'ff ice \"#$%" : "office";
        r.Mode = mode;
        if (withPage) r.InternalFile = internal;
        rules.push_back(r);
      }
    }
  }
  // Texts that must stay inside their word.
  rules.push_back(rule("prefix", "/a b#c\"d'e\\f$g%h", "deny", 404));
  // HAProxy reads a bare -i in a condition as its ignore-case flag, so the path must be kept as a
  // pattern.
  rules.push_back(rule("prefix", "-i", "deny", 404));
  // Braces delimit anonymous conditions in HAProxy. A pattern that is just a brace would open or
  // close one if it were not quoted.
  rules.push_back(rule("regex", "}", "deny", 404));
  rules.push_back(rule("regex", "{", "deny", 404));
  rules.push_back(rule("exact", "/x }", "deny", 404));
  // This action is none of deny, redirect or restrict. The test asks only that the configuration
  // stays acceptable with such a rule present.
  rules.push_back(rule("prefix", "/y", "teleport"));
  Backend b;
  b.Name = "vyr_pool_rules";
  b.PathRules = rules;
  b.Server = {server("web1", "10.0.0.1", 80)};
  apply(b);
  expectAccepted();
}

TEST_F(Matrix, HeadersFiltersAndHostFeatures) {
  Backend b;
  b.Name = "vyr_host_features";
  b.Server = {server("target", "10.0.0.1", 80)};
  // HAProxy reads header values as format strings, where % starts an expression, so "50% " and
  // "%[src] %{+Q}o" take different paths through its parser. The CR LF in X-Control would start a
  // new configuration line if written raw. Acceptance is what is tested here, not the header text
  // a client would see.
  b.Header = {{"request", "X-Forwarded-Proto", "https"},
              {"request", "Authorization", "Bearer abc def"},
              {"request", "X-$a%b#c'd", "v"},
              {"response", "X-Note", "50% \"off\" #1 $HOME \\o/ 'q'"},
              {"response", "X-Template", "%[src] %{+Q}o"},
              {"response", "X-Quoted", "\"already quoted\""},
              {"response", "X-Empty", ""},
              {"response", "X-Unicode", "grüße €"},
              {"response", "X-Control", "a\r\nInjected: 1"}};
  b.TracingEnabled = true;
  b.HTTP3 = true;
  b.SSE = true;
  b.CacheEnabled = true;
  b.CacheTTLSeconds = 120;
  b.WAFEnabled = true;
  b.WAFSQLi = b.WAFXSS = b.WAFLFI = b.WAFScanners = true;
  apply(b);
  // The same Backend is applied again under a second name, so the two differ only in WAFMode.
  b.Name = "vyr_host_logged";
  b.WAFMode = "log";
  apply(b);
  expectAccepted();
}

TEST_F(Matrix, ErrorFilesAndErrorBackends) {
  Backend b;
  b.Name = "vyr_pool_with_pages";
  b.Server = {server("web1", "10.0.0.1", 80)};
  const std::pair<int, const char*> pages[] = {
      {401, "unauthorized"},   {403, "forbidden_external"}, {404, "not_found"},   {429, "too_many_requests"},
      {500, "internal_error"}, {502, "bad_gateway"},        {503, "unavailable"}, {504, "timeout"}};
  // Pages are keyed by status, so each status can appear once in the list. Every file is stored
  // while the map is filled, before apply() sends the backend that refers to it.
  for (const auto& [status, key] : pages) b.ErrorFiles[status] = page(status, key);
  apply(b);
  // Of these four pages only forbidden_internal is new; the other three are written again with the
  // same content as above.
  for (const auto& [status, key] : {std::pair{404, "not_found"}, std::pair{403, "forbidden_internal"},
                                    std::pair{403, "forbidden_external"}, std::pair{429, "too_many_requests"}}) {
    Backend e;
    e.Name = std::string("vyr_err_1_") + key;
    e.ErrorReturn = drivers::ErrorReturn{status, page(status, key)};
    // The rule puts a deny in the same backend as the fixed error return, so both are checked side
    // by side.
    e.PathRules = {rule("prefix", "/never", "deny", 404)};
    apply(e);
  }
  // The map value equals the name the loop built for key "not_found", "vyr_err_1_" + "not_found";
  // change the two together.
  ASSERT_OK(driver_.SetMapEntry(ctx_, "vyr_errors.map", "default:not_found", "vyr_err_1_not_found"));
  expectAccepted();
}

TEST_F(Matrix, BindsCertificatesAndMaps) {
  const auto cert = fakes::SelfSignedIdentity();
  // Certificate and key are joined in one PEM, as HAProxy expects for a listening certificate. It
  // is stored first because the bind on 9443 names this very file.
  ASSERT_OK(driver_.SetCertificate(ctx_, "vyr_shop_example.pem", cert.certificatePEM + cert.privateKeyPEM));
  using drivers::Bind;
  // The binds cover a certificate directory with an ALPN list, a plain port with the remaining
  // fields at their defaults, and a loopback address with a single certificate file and no ALPN.
  for (const Bind& b :
       {Bind{"vyr_bind_8443", 8443, "", true, "/etc/haproxy/certs/", "h2,http/1.1"}, Bind{"vyr_bind_8080", 8080},
        Bind{"vyr_bind_9443", 9443, "127.0.0.1", true, "/etc/haproxy/certs/vyr_shop_example.pem", ""}}) {
    auto err = driver_.ApplyBind(ctx_, "vyr_in", b);
    EXPECT_OK(err) << b.Name << ": " << err.text();
  }
  Backend b;
  b.Name = "vyr_pool_web";
  b.Server = {server("web1", "10.0.0.1", 80)};
  apply(b);
  ASSERT_OK(driver_.SetRoute(ctx_, {"shop.example", "vyr_pool_web"}));
  ASSERT_OK(driver_.SetRoute(ctx_, {"shop.example:8443", "vyr_pool_web"}));
  ASSERT_OK(driver_.SetMapEntry(ctx_, "vyr_ipgroups.map", "10.0.0.0/8", "office"));
  // Parentheses, a pipe and a percent sign are accepted in a value, in contrast to the characters
  // refused below.
  ASSERT_OK(driver_.SetMapEntry(ctx_, "vyr_ipgroups.map", "2001:db8::/32", "o(ff)|ice%"));
  // What the node's command line cannot carry is refused before anything is sent.
  for (const char* value : {"o'ff", "a b", "a;b", "a\\b", "a#b", "a\"b", "a$b", "a&b", "a{b}", "a*"}) {
    EXPECT_FALSE(driver_.SetMapEntry(ctx_, "vyr_ipgroups.map", "2001:db8:1::/48", value).ok()) << value;
    EXPECT_FALSE(driver_.SetMapEntry(ctx_, "vyr_ipgroups.map", value, "office").ok()) << value;
  }
  ASSERT_OK(driver_.SetMapEntry(ctx_, "vyr_auth.map", "office:YWxpY2U6cHc=", "1"));
  ASSERT_OK(driver_.SetMapEntry(ctx_, "vyr_ratelimits.map", "shop.example", "50/office/fhs/and/3"));
  ASSERT_OK(driver_.SetMapEntry(ctx_, "vyr_acme.map", "tok123", "tok123.thumb"));
  expectAccepted();
  // The second check covers the configuration after a removal, with the two certificate binds
  // still in place.
  ASSERT_OK(driver_.DeleteBind(ctx_, "vyr_in", "vyr_bind_8080"));
  expectAccepted();
}

// A custom-port bind on a node that holds none of VYR's certificates (the last one detached)
// stays valid: the storage's fallback certificate comes first. Without it HAProxy refuses the
// same configuration, and the node's probe says so before: the hint names the missing file.
TEST_F(Matrix, CustomPortBindWithoutCertificates) {
  {
    // Establishes that the base configuration is good at the start, so the false result at the end
    // can be put down to the removed file.
    const auto info = driver_.Probe(ctx_);
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->BaseConfigOK) << info->Hint;
  }
  ASSERT_OK(driver_.ApplyBind(ctx_, "vyr_in",
                              drivers::Bind{"vyr_bind_8443", 8443, "", true, "/etc/haproxy/certs/", "h2,http/1.1"}));
  expectAccepted();
  const auto cert = fakes::SelfSignedIdentity();
  ASSERT_OK(driver_.SetCertificate(ctx_, "vyr_shop_example.pem", cert.certificatePEM + cert.privateKeyPEM));
  expectAccepted();
  // Takes the storage back to the fallback alone, this time through a deletion instead of a fresh
  // start.
  ASSERT_OK(driver_.DeleteCertificate(ctx_, "vyr_shop_example.pem"));
  expectAccepted();
  // Without the fallback the same empty storage is refused: what the node's set-up prevents.
  {
    // The file is removed from the fake's state directly, not through the driver. The lock guards
    // that state, and the braces release it before check() and Probe() run.
    auto lock = node_.fake().server().lock();
    std::erase_if(node_.fake().state().certificates, [](const auto& f) { return f.name == "00-fallback.pem"; });
  }
  const std::string refused = node_.check();
  EXPECT_NE(refused.find("no SSL certificate specified"), std::string::npos) << refused;
  const auto info = driver_.Probe(ctx_);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->BaseConfigOK);
  // The hint is compared in encoded form, so the message key and both arguments, in this order,
  // are part of what the test fixes.
  EXPECT_EQ(info->Hint, i18n::M("hints.base_config_outdated", "maps", "00-fallback.pem").Encode());
}

// Every sample expression a header value may hold, in both directions, and the words the
// Data Plane API's reader would take for a condition.
TEST_F(Matrix, AllowedHeaderExpressionsAndConditionWords) {
  const char* both[] = {"%[src]",
                        "%[src()]",
                        "%[src_port]",
                        "%[dst]",
                        "%[dst_port]",
                        "%[ssl_fc]",
                        "%[ssl_fc_sni]",
                        "%[ssl_fc_protocol]",
                        "%[ssl_fc_cipher]",
                        "%[ssl_fc_alpn]",
                        "%[ssl_fc_has_sni]",
                        "%[ssl_c_used]",
                        "%[ssl_c_verify]",
                        "%[ssl_c_s_dn]",
                        "%[ssl_c_i_dn]",
                        "%[ssl_c_serial,hex]",
                        "%[method]",
                        "%[uuid]",
                        "%[uuid()]",
                        "%[rand]",
                        "%[rand(100)]",
                        "%[date]",
                        "%[date(-3600),http_date]",
                        "%[hdr(host)]",
                        "%[hdr(x-a,-1)]",
                        "%[src,lower]",
                        "%[src,upper]",
                        "%[src,base64]",
                        "%[src,hex]",
                        "%[src,sha1,hex]",
                        "%[src,crc32]",
                        "%[hdr(x),url_enc]",
                        "%[src,ipmask(24)]",
                        "%[hdr(host),field(1,:)]",
                        "%[hdr(host),word(-1,.)]",
                        "%[hdr(x),bytes(0,8),hex]",
                        "%[hdr(x),bytes(2)]",
                        "%[hdr(x),json]",
                        "%[hdr(x),json(utf8ps)]"};
  // These read the request, so they are tried only in request headers; the list after it reads the
  // response and is tried only there.
  const char* request[] = {
      "%[req.hdr(host)]", "%[req.fhdr(host,1)]", "%[req.cook(sid)]", "%[path]", "%[url]", "%[query]",
      "%[base]",          "%[req.ver]"};
  const char* response[] = {"%[res.hdr(server)]", "%[res.fhdr(server)]", "%[res.cook(sid)]", "%[res.ver]", "%[status]"};
  // These are plain texts, not expressions. "ends\\" is a word with one trailing backslash, which
  // could escape whatever follows it, and the last one looks like a complete condition.
  const char* words[] = {"if", "unless", "ends\\", "a \\\" if b", "x if { always_true }"};
  Backend b;
  b.Name = "vyr_host_expressions";
  b.Server = {server("target", "10.0.0.1", 80)};
  int n = 0;
  // An empty result from RefusedSampleExpression means the value is allowed in that direction. n
  // runs across both directions, so "%[src]" becomes X-H0 for the request and X-H1 for the
  // response, and no header name repeats.
  auto add = [&](const char* direction, const char* value) {
    EXPECT_EQ(drivers::haproxy_paths::RefusedSampleExpression(value, direction), "") << value << " " << direction;
    b.Header.push_back({direction, "X-H" + std::to_string(n++), value});
  };
  // The comma operator joins both add() calls into the single loop statement; a semicolon in its
  // place would leave the second call outside the loop.
  for (const char* v : both) add("request", v), add("response", v);
  for (const char* v : request) add("request", v);
  for (const char* v : response) add("response", v);
  for (const char* v : words) add("request", v), add("response", v);
  b.TracingEnabled = true;
  apply(b);
  expectAccepted();
}

// The check is not vacuous: a rule HAProxy refuses makes the commit fail like on a real node.
TEST_F(Matrix, CommitOfARefusedRuleFails) {
  Backend b;
  b.Name = "vyr_pool_web";
  apply(b);
  auto lock = node_.fake().server().lock();
  auto& state = node_.fake().state();
  // The rule is written straight into the committed state, bypassing the driver. Applying a
  // backend first ensures there is an entry at index 0 to change.
  state.committed.backends[0].requestRules =
      nlohmann::json::parse(R"([{"type":"deny","cond":"if","cond_test":"{ req.uri -m found }"}])");
  // Releases the state before the check, which has to see the altered rule.
  lock.unlock();
  const std::string out = node_.check();
  // HAProxy's own message is matched, so the test passes only if the refusal comes from this
  // unknown fetch and not from some other error. It uses the same check() whose empty result the
  // other tests take as acceptance.
  EXPECT_NE(out.find("unknown fetch method 'req.uri'"), std::string::npos) << out;
}

}  // namespace
}  // namespace vyr::tests::haproxy
