// HTTP-01 through the real road: `vyr` orders from pebble, the proxy-node service writes the
// key authorisation to the fake Data Plane API, and a real HAProxy running the configuration
// rendered from that fake answers pebble's validation request. The fake pushes every write
// of the ACME map into the running HAProxy (its runtime socket) before it answers, since
// pebble validates at once. The issued certificate reaches the node as a bundle.

#include <chrono>
#include <cstdio>
#include <fstream>

#include "internal/acme/pebble_test_support.hpp"
#include "tests/e2e_ops/main_road_test_support.hpp"
#include "tests/haproxy/live.hpp"
#include "tests/haproxy/node.hpp"

namespace vyr::tests {
namespace {

class ACMERoad : public MainRoad {
 protected:
  void SetUp() override {
    if (!acme::testing::PebbleInstalled()) GTEST_SKIP() << "pebble missing";
    if (haproxy::HAProxyPath().empty()) GTEST_SKIP() << "haproxy missing";
    pebble_ = std::make_unique<acme::testing::Pebble>(acme::testing::PebbleOptions{false, false, false});
    ASSERT_TRUE(pebble_->ready()) << pebble_->log();
    haproxy::RenderOptions options;
    options.httpBind = "127.0.0.1:" + std::to_string(pebble_->httpPort());
    options.httpsBind = "127.0.0.1:" + std::to_string(haproxy::FreePortBut(pebble_->httpPort()));
    options.exclusivePorts = true;
    node_ = std::make_unique<haproxy::CheckedNode>(options);
    MainRoad::SetUp();
  }
  void TearDown() override {
    haproxy_.reset();
    MainRoad::TearDown();
  }

  // HAProxy on the configuration rendered from the fake node, and the fake's ACME-map
  // writes forwarded to it.
  void startHAProxy() {
    std::string error;
    const std::string cfg = node_->render(error);
    ASSERT_FALSE(cfg.empty()) << error;
    const std::string mapFile = node_->dir() + "/maps/vyr_acme.map";
    const std::string socket = haproxy::RuntimeSocket(node_->dir());
    node_->fake().setRequestHook([this, mapFile, socket](const fakes::Request& r, fakes::dataplane::State&) {
      if (r.path.find("/runtime/maps/vyr_acme") == std::string::npos) return;
      const auto body = r.json();
      const auto slash = r.path.rfind('/');
      if (r.method == "POST" && body && body->contains("key")) {
        pushed.push_back(haproxy::RuntimeCommand(socket, "add map " + mapFile + " " +
                                                             (*body)["key"].get<std::string>() + " " +
                                                             (*body)["value"].get<std::string>()));
      } else if (r.method == "PUT" && body) {
        pushed.push_back(haproxy::RuntimeCommand(socket, "set map " + mapFile + " " + r.path.substr(slash + 1) + " " +
                                                             (*body)["value"].get<std::string>()));
      } else if (r.method == "DELETE") {
        pushed.push_back(haproxy::RuntimeCommand(socket, "del map " + mapFile + " " + r.path.substr(slash + 1)));
      }
    });
    haproxy_ = std::make_unique<haproxy::LiveHAProxy>(cfg, node_->dir());
    ASSERT_TRUE(haproxy_->ready()) << haproxy_->output();
  }

  std::unique_ptr<acme::testing::Pebble> pebble_;
  std::unique_ptr<haproxy::CheckedNode> node_;
  std::unique_ptr<haproxy::LiveHAProxy> haproxy_;
  std::vector<std::string> pushed;
};

TEST_F(ACMERoad, HTTP01IsAnsweredByTheProxyNodeAndTheCertificateReachesIt) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(startHAProxy());
  const std::uint64_t site = created("/sites", {{"name", "Berlin"}});
  const std::uint64_t edge = created("/proxy-nodes", {{"site_id", site},
                                                      {"name", "acme-edge"},
                                                      {"type", "haproxy"},
                                                      {"endpoint_url", node_->url()},
                                                      {"username", kNodeUser},
                                                      {"password", kNodePassword},
                                                      {"advertised_ipv4", "192.0.2.80"},
                                                      {"public_ipv4", "203.0.113.80"}});
  ASSERT_NE(edge, 0u);
  auto [probe, probed] = call("POST", "/proxy-nodes/" + std::to_string(edge) + "/test");
  EXPECT_EQ(probe, 200) << probed.dump();
  const std::uint64_t account = created("/acme-accounts",
                                        {{"name", "pebble"}, {"directory_url", pebble_->directory()}});

  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t cert = created("/certificates", {{"name", "road"},
                                                       {"domains", {"road.example.org"}},
                                                       {"acme_account_id", account},
                                                       {"challenge", "http"},
                                                       {"http_proxy_node_id", edge}});
  ASSERT_NE(cert, 0u);
  json row;
  ASSERT_TRUE(Eventually([&] {
    row = call("GET", "/certificates/" + std::to_string(cert)).second;
    return row.value("status", "pending") != "pending";
  }));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(row["status"], "active") << row.dump() << "\n" << vyr_->out() << "\n" << pebble_->log();
  std::printf("HTTP-01 order through the proxy node, from POST to active: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_FALSE(pushed.empty());
  for (const auto& answer : pushed) EXPECT_EQ(answer.find("rror"), std::string::npos) << answer;
  // The answer was withdrawn from the node again.
  auto state = node_->fake().snapshot();
  const auto* acmeMap = state.map("vyr_acme.map");
  EXPECT_TRUE(acmeMap == nullptr || acmeMap->entries.empty());

  // A host that presents the certificate: the bundle is put on the node.
  created("/hosts", {{"hostname", "road.example.org"},
                     {"target_address", "10.0.0.5"},
                     {"target_port", 8080},
                     {"certificate_id", cert}});
  std::string stored;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& f : node_->fake().snapshot().certificates) {
      // VYR's files only: the node's own fallback certificate is there from its set-up.
      if (f.name.starts_with("vyr_") && f.content.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
        stored = f.content;
      }
    }
    return !stored.empty();
  })) << vyr_->out();
  std::size_t blocks = 0;
  for (auto at = stored.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = stored.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_GE(blocks, 2u);  // the leaf and its issuer chain
  EXPECT_NE(stored.find("PRIVATE KEY-----"), std::string::npos);
}

// With renew_interval_seconds above 0 start-up runs the renewer: a certificate that expires
// within 72 hours is reported as an event on its first pass.
class RenewerOn : public MainRoad {
 protected:
  RenewerOn() { extraConfig_ = {{"renew_interval_seconds", 1}}; }
};

TEST_F(RenewerOn, AnExpiringUploadIsReported) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  const std::string key = (dir_ / "soon.key").string(), pem = (dir_ / "soon.pem").string();
  CommandOutput(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=soon.example"
      " -addext subjectAltName=DNS:soon.example -keyout " +
      key + " -out " + pem + " 2>/dev/null");
  auto slurp = [](const std::string& f) {
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_NE(created("/certificates/upload", {{"name", "soon"}, {"cert_pem", slurp(pem)}, {"key_pem", slurp(key)}}), 0u);
  json expiring;
  EXPECT_TRUE(Eventually([&] {
    for (const auto& e : call("GET", "/events").second) {
      if (e.value("type", "") == "cert_expiry") expiring = e;
    }
    return !expiring.is_null();
  })) << vyr_->out();
  EXPECT_NE(expiring.dump().find("events.cert.expiring"), std::string::npos) << expiring.dump();
}

}  // namespace
}  // namespace vyr::tests
