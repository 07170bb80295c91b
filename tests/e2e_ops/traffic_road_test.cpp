// Traffic through the whole road: what an operator creates over the API of the real `vyr`
// reaches the stand-alone fake Data Plane API; the configuration rendered from the fake's
// state, on the base configuration VYR ships, runs in a real HAProxy on loopback in front of a
// backend server; the answers HAProxy gives show the host, its certificate (on the standard
// TLS listener and on the bind VYR plans for a custom port), its path rules, its headers and
// its IP group's basic authentication at work.

#include <fstream>
#include <sstream>

#include "tests/e2e_ops/main_road_test_support.hpp"
#include "tests/fakes/dataplane/state.hpp"
#include "tests/haproxy/live.hpp"
#include "tests/haproxy/node.hpp"
#include "tests/haproxy/upstream_test_support.hpp"

namespace vyr::tests {
namespace {

constexpr const char* kHost = "app.example.test";

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// PEM text without its line breaks, for comparing two encodings of one certificate.
std::string flat(std::string pem) {
  std::erase_if(pem, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  return pem;
}

class TrafficRoad : public MainRoad {
 protected:
  void SetUp() override {
    if (haproxy::HAProxyPath().empty()) GTEST_SKIP() << "haproxy missing";
    MainRoad::SetUp();
  }
  void TearDown() override {
    haproxy_.reset();
    if (HasFailure()) rendered_.Keep();
    MainRoad::TearDown();
  }

  // The fake node's committed state rendered on the base configuration VYR ships, run by HAProxy.
  void startHAProxy() {
    fakes::dataplane::State state;
    const std::string invalid = fakes::dataplane::State::FromJSON(dataplaneState(), state);
    ASSERT_EQ(invalid, "");
    options_.dir = rendered_.path().string();
    options_.baseConfig = haproxy::BaseConfig();
    std::string error;
    haproxy_ = haproxy::StartOnFreePorts([&](const haproxy::RenderOptions& o,
                                             std::string& e) { return haproxy::Render(state, o, e); },
                                         options_, error);
    ASSERT_TRUE(haproxy_) << error;
  }

  // Where a request goes in: the base configuration's plain and TLS listeners, or the TLS
  // bind VYR plans for a host on a custom port.
  enum Listener { kPlain, kTLS, kOwnPort };

  // One request to the published host from `source`; over TLS the uploaded certificate is
  // the only one trusted, so a certificate other than the planned one fails.
  HTTPReply ask(Listener in, const std::string& source, const std::string& path, const std::string& credentials = "",
                const std::string& host = kHost) {
    std::string port = std::to_string(customPort_);
    if (in != kOwnPort) {
      const std::string& bind = in == kTLS ? options_.httpsBind : options_.httpBind;
      port = bind.substr(bind.rfind(':') + 1);
    }
    std::map<std::string, std::string> headers;
    if (!credentials.empty()) headers["Authorization"] = "Basic " + text::EncodeBase64(credentials);
    HTTPOptions o;
    o.sourceAddress = source;
    o.connectTo = "127.0.0.1";
    o.caFile = certFile_.string();
    o.timeoutSeconds = 10;
    return HTTPCall("GET", std::string(in == kPlain ? "http://" : "https://") + host + ":" + port + path, "", headers,
                    o);
  }

  fsutil::testing::TempDir rendered_{"vyr-traffic"};
  fs::path certFile_ = dir_ / "app.pem";
  const int customPort_ = FreePort();
  haproxy::RenderOptions options_;
  std::unique_ptr<haproxy::LiveHAProxy> haproxy_;
};

TEST_F(TrafficRoad, WhatTheOperatorCreatesIsServedByARealHAProxy) {
  haproxy::Upstream upstream;
  ASSERT_NO_FATAL_FAILURE(signIn());
  const auto site = created("/sites", {{"name", "Berlin"}});
  ASSERT_TRUE(site && edgeNode(site));

  const fs::path key = dir_ / "app.key";
  CommandOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                std::string(kHost) + " -addext subjectAltName=DNS:" + kHost + " -keyout " + key.string() + " -out " +
                certFile_.string() + " 2>/dev/null");
  const std::string certPEM = slurp(certFile_);
  ASSERT_NE(certPEM.find("BEGIN CERTIFICATE"), std::string::npos);
  const auto cert = created("/certificates/upload", {{"name", "app"}, {"cert_pem", certPEM}, {"key_pem", slurp(key)}});
  // Requests from 127.0.0.2 pass by address; everyone else signs in as alice.
  const auto office = created("/ip-groups",
                              {{"name", "office"},
                               {"auth_mode", "or"},
                               {"cidrs", {"127.0.0.2/32"}},
                               {"basic_auth_users", {{{"username", "alice"}, {"password", "alice-pw-9"}}}}});
  ASSERT_TRUE(cert && office);
  const auto host = created(
      "/hosts",
      {{"hostname", kHost},
       {"target_address", "127.0.0.1"},
       {"target_port", upstream.port()},
       {"force_https", false},
       {"certificate_id", cert},
       {"ip_group_id", office},
       {"headers",
        {{{"direction", "response"}, {"name", "X-Served-By"}, {"value", "vyr-edge"}},
         {{"direction", "request"}, {"name", "X-Edge"}, {"value", "vyr"}}}},
       {"path_rules",
        {{{"match", "prefix"}, {"path", "/admin"}, {"action", "deny"}, {"status", 410}},
         {{"match", "exact"}, {"path", "/old"}, {"action", "redirect"}, {"status", 301}, {"location", "/new"}}}}});
  // The same name on a port of its own: VYR plans the TLS bind for it, with the same certificate.
  const auto ownPort = created("/hosts",
                               {{"hostname", kHost},
                                {"custom_port", customPort_},
                                {"target_address", "127.0.0.1"},
                                {"target_port", upstream.port()},
                                {"certificate_id", cert},
                                {"headers",
                                 {{{"direction", "response"}, {"name", "X-Served-By"}, {"value", "vyr-own-port"}}}}});
  ASSERT_TRUE(host && ownPort);
  ASSERT_TRUE(Eventually([&] { return allSynced() && hostSynced(host) && hostSynced(ownPort); }))
      << call("GET", "/sync").second.dump();
  ASSERT_NO_FATAL_FAILURE(startHAProxy());

  const std::string inside = "127.0.0.2", outside = "127.0.0.1";
  const std::string alice = "alice:alice-pw-9", wrong = "alice:nope";
  const std::string main = "vyr-edge", own = "vyr-own-port";
  struct Case {
    Listener in;
    std::string source, path, credentials;
    long status;
    std::string seen;      // for 200: the path the backend received; for 301: the location
    std::string servedBy;  // for 200: the host that answered, by its response header
  } cases[] = {
      {kPlain, inside, "/", "", 200, "/", main},
      {kTLS, inside, "/", "", 200, "/", main},
      {kPlain, inside, "/shop?x=1", "", 200, "/shop?x=1", main},
      {kPlain, outside, "/", "", 401, "", ""},
      {kTLS, outside, "/", "", 401, "", ""},
      {kPlain, outside, "/", wrong, 401, "", ""},
      {kPlain, outside, "/", alice, 200, "/", main},
      {kTLS, outside, "/", alice, 200, "/", main},
      {kPlain, inside, "/admin", "", 410, "", ""},
      {kTLS, inside, "/admin/users", "", 410, "", ""},
      {kPlain, outside, "/admin", "", 401, "", ""},  // the group's check comes before the path rules
      {kPlain, outside, "/admin", alice, 410, "", ""},
      {kPlain, inside, "/old", "", 301, "/new", ""},
      {kTLS, outside, "/old", alice, 301, "/new", ""},
      {kPlain, inside, "/old/page", "", 200, "/old/page", main},  // the redirect matches the exact path
      // The host on its own port has neither the group nor the path rules of the other.
      {kOwnPort, outside, "/", "", 200, "/", own},
      {kOwnPort, outside, "/admin", "", 200, "/admin", own},
  };
  for (const auto& c : cases) {
    const char* names[] = {"http", "https", "https on its own port"};
    const std::string what = std::string(names[c.in]) + " " + c.path + " from " + c.source + " as '" + c.credentials +
                             "'";
    const HTTPReply a = ask(c.in, c.source, c.path, c.credentials);
    EXPECT_EQ(a.status, c.status) << what << ": " << a.error << "\n" << a.body;
    if (c.in != kPlain) {
      EXPECT_EQ(flat(a.peerCertificate), flat(certPEM)) << what;
    }
    if (c.status == 200) {
      EXPECT_NE(a.body.find("path=" + c.seen + "\n"), std::string::npos) << what << ": " << a.body;
      EXPECT_EQ(a.header("X-Served-By"), c.servedBy) << what;
    }
    if (c.status == 200 && c.in != kOwnPort) {
      EXPECT_NE(a.body.find("x-edge=vyr\n"), std::string::npos) << what << ": " << a.body;
    }
    if (c.status == 401) {
      EXPECT_EQ(a.header("WWW-Authenticate"), "Basic realm=\"VYR\"") << what;
      // The standard error profile's page, not HAProxy's own.
      EXPECT_NE(a.body.find("Anmeldung erforderlich"), std::string::npos) << what << ": " << a.body;
    }
    if (c.status == 301) {
      EXPECT_EQ(a.header("Location"), c.seen) << what;
    }
  }
  // VYR's bind speaks TLS only: a plain request gets no HTTP answer.
  EXPECT_EQ(HTTPCall("GET", "http://127.0.0.1:" + std::to_string(customPort_) + "/", "", {{"Host", kHost}}).status, 0);
  // A name VYR does not publish finds no backend, and over TLS it gets the node's fallback
  // certificate, which the client does not trust.
  const HTTPReply unknown = ask(kPlain, inside, "/", "", "other.example.test");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Unter diesem Namen gibt es hier nichts"), std::string::npos) << unknown.body;
  EXPECT_EQ(ask(kTLS, inside, "/", "", "other.example.test").status, 0);
}

}  // namespace
}  // namespace vyr::tests
