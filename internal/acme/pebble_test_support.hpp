#pragma once
// A real ACME CA for tests: pebble with pebble-challtestsrv on free loopback ports, a test
// CA and a 127.0.0.1/localhost server certificate made with openssl, and solvers that
// publish HTTP-01 and DNS-01 answers through challtestsrv's management API. The test
// process trusts the CA through VYR_CA_FILE.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "internal/acme/client.hpp"
#include "internal/acme/solver.hpp"
#include "internal/drivers/http/client.hpp"
#include "internal/json/writer.hpp"
#include "internal/lifecycle/context.hpp"
#include "tests/fakes/dnsproviders/fake_dns.hpp"
#include "tests/process/process.hpp"

namespace vyr::acme::testing {

inline constexpr const char* kEABKid = "kid-1";
inline constexpr const char* kEABKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

inline bool PebbleInstalled() {
  return ::access("/usr/bin/pebble", X_OK) == 0 && ::access("/usr/bin/pebble-challtestsrv", X_OK) == 0;
}

struct PebbleOptions {
  bool requireEAB = false;
  // pebble's default rejects 5% of nonces; most tests switch that off to stay deterministic.
  bool defaultNonceRejection = false;
  // challtestsrv answers HTTP-01 on pebble's validation port; off, the port is free for a
  // proxy node under test (httpPort()).
  bool challTestHTTP01 = true;
};

class Pebble {
 public:
  explicit Pebble(PebbleOptions options = {}) {
    char tmpl[] = "/tmp/vyr-pebble-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=vyr-test-ca"
        " -keyout ca.key -out ca.pem");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
        " -keyout key.pem -out server.csr");
    write("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
        " -out cert.pem");
    ::setenv(drivers::http::kCAFileVariable, (dir_ + "/ca.pem").c_str(), 1);
    // A free port may be taken by another test before pebble binds it: then start afresh on
    // other ports, until pebble itself answers its directory.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) start(options);
  }

  ~Pebble() {
    pebble_.reset();
    chall_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  // The port pebble sends its HTTP-01 validation requests to.
  int httpPort() const { return httpPort_; }
  const std::string& directory() const { return directory_; }
  std::string log() const {
    std::ifstream in(dir_ + "/pebble.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A POST to challtestsrv's management API.
  errs::Error manage(std::string_view path, const std::string& body) const {
    const drivers::http::HTTPClient http("http://127.0.0.1:" + std::to_string(challMgmt_), "", "", false);
    return http.request(lifecycle::Context::WithTimeout(lifecycle::Context::Background(), std::chrono::seconds(5)),
                        "POST", path, nullptr, body);
  }

 private:
  void start(const PebbleOptions& options) {
    pebble_.reset();
    chall_.reset();
    const int acme = tests::FreePort(), mgmt = tests::FreePort(), httpPort = tests::FreePort(),
              tlsPort = tests::FreePort(), dns = tests::FreePort();
    httpPort_ = httpPort;
    challMgmt_ = tests::FreePort();
    json::Writer w;
    w.beginObject()
        .key("pebble")
        .beginObject()
        .member("listenAddress", "127.0.0.1:" + std::to_string(acme))
        .member("managementListenAddress", "127.0.0.1:" + std::to_string(mgmt))
        .member("certificate", dir_ + "/cert.pem")
        .member("privateKey", dir_ + "/key.pem")
        .member("httpPort", httpPort)
        .member("tlsPort", tlsPort)
        .member("ocspResponderURL", "")
        .member("externalAccountBindingRequired", options.requireEAB)
        .key("externalAccountMACKeys")
        .beginObject()
        .member(kEABKid, kEABKey)
        .endObject()
        .endObject()
        .endObject();
    write("pebble.json", w.str());

    chall_ = std::make_unique<tests::Process>(
        "/bin/sh",
        std::vector<std::string>{
            "-c", "exec /usr/bin/pebble-challtestsrv -dns01 127.0.0.1:" + std::to_string(dns) + " -http01 " +
                      (options.challTestHTTP01 ? "127.0.0.1:" + std::to_string(httpPort) : std::string("''")) +
                      " -https01 '' -tlsalpn01 '' -management 127.0.0.1:" + std::to_string(challMgmt_) +
                      " -defaultIPv6 '' >" + dir_ + "/challtestsrv.log 2>&1"});
    std::map<std::string, std::string> env{{"PEBBLE_VA_NOSLEEP", "1"}};
    if (!options.defaultNonceRejection) env["PEBBLE_WFE_NONCEREJECT"] = "0";
    pebble_ = std::make_unique<tests::Process>("/bin/sh",
                                               std::vector<std::string>{"-c", "exec /usr/bin/pebble -config " + dir_ +
                                                                                  "/pebble.json -dnsserver 127.0.0.1:" +
                                                                                  std::to_string(dns) + " >" + dir_ +
                                                                                  "/pebble.log 2>&1"},
                                               env);
    ready_ = tests::WaitListening(*chall_, challMgmt_, std::chrono::seconds(20)) &&
             tests::WaitListening(*pebble_, acme, std::chrono::seconds(20));
    directory_ = "https://127.0.0.1:" + std::to_string(acme) + "/dir";
    if (ready_) {
      const drivers::http::HTTPClient http("", "", "", true);
      auto answer = http.send(lifecycle::Context::WithTimeout(lifecycle::Context::Background(),
                                                              std::chrono::seconds(5)),
                              "GET", directory_, std::nullopt, std::nullopt);
      ready_ = answer.ok() && answer->status == 200;
    }
  }

  void run(const std::string& cmd) {
    const std::string full = "cd " + dir_ + " && " + cmd + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }
  void write(const std::string& name, const std::string& content) { std::ofstream(dir_ + "/" + name) << content; }

  std::string dir_;
  std::string directory_;
  int challMgmt_ = 0;
  int httpPort_ = 0;
  bool ready_ = false;
  std::unique_ptr<tests::Process> chall_;
  std::unique_ptr<tests::Process> pebble_;
};

// Serves key authorisations through challtestsrv's HTTP-01 server.
class ChallTestHTTP01 final : public HTTP01Solver {
 public:
  explicit ChallTestHTTP01(const Pebble& pebble) : pebble_(pebble) {}
  errs::Error Present(const lifecycle::Context&, std::string_view, std::string_view token,
                      std::string_view keyAuthorization) override {
    ++presented;
    json::Writer w;
    w.beginObject().member("token", token).member("content", keyAuthorization).endObject();
    return pebble_.manage("/add-http01", w.str());
  }
  errs::Error CleanUp(const lifecycle::Context&, std::string_view, std::string_view token, std::string_view) override {
    ++cleaned;
    json::Writer w;
    w.beginObject().member("token", token).endObject();
    return pebble_.manage("/del-http01", w.str());
  }
  int presented = 0;
  int cleaned = 0;

 private:
  const Pebble& pebble_;
};

// Writes TXT records into challtestsrv's DNS server.
class ChallTestDNS01 final : public DNS01Solver {
 public:
  explicit ChallTestDNS01(const Pebble& pebble) : pebble_(pebble) {}
  errs::Error Present(const lifecycle::Context&, std::string_view, std::string_view fqdn,
                      std::string_view value) override {
    ++presented;
    json::Writer w;
    w.beginObject().member("host", fqdn).member("value", value).endObject();
    return pebble_.manage("/set-txt", w.str());
  }
  errs::Error CleanUp(const lifecycle::Context&, std::string_view, std::string_view fqdn, std::string_view) override {
    ++cleaned;
    json::Writer w;
    w.beginObject().member("host", fqdn).endObject();
    return pebble_.manage("/clear-txt", w.str());
  }
  int presented = 0;
  int cleaned = 0;

 private:
  const Pebble& pebble_;
};

// A fake DNS-provider API (Cloudflare's) whose TXT records pebble's DNS server answers: each
// change is written there before the fake answers, since pebble validates at once.
inline constexpr const char* kBridgedToken = "cf-token-0123456789";
struct BridgedCloudflare {
  explicit BridgedCloudflare(const Pebble& pebble, const std::string& zone = "example.org")
      : fake(fakes::NewFakeCloudflare(fakes::FakeCredential{kBridgedToken})) {
    fake->addZone(zone);
    fake->onChange([&pebble](const std::string& name, const std::vector<std::string>& values) {
      json::Writer clear;
      clear.beginObject().member("host", name + ".").endObject();
      (void)pebble.manage("/clear-txt", clear.str());
      for (const auto& v : values) {
        json::Writer set;
        set.beginObject().member("host", name + ".").member("value", v).endObject();
        (void)pebble.manage("/set-txt", set.str());
      }
    });
    EXPECT_TRUE(fake->start());
  }
  // The credential's variables (the token the fake accepts).
  std::string variablesJSON() const {
    json::Writer w;
    w.beginObject().member("CLOUDFLARE_DNS_API_TOKEN", kBridgedToken).endObject();
    return w.str();
  }
  // The API address that points the Cloudflare client at the fake: configuration of the
  // process (its environment), never a credential's.
  std::map<std::string, std::string, std::less<>> endpoints() const { return {{"CLOUDFLARE_BASE_URL", fake->url()}}; }
  std::unique_ptr<fakes::FakeDNSProvider> fake;
};

// The subject-alternative names, issuer, public key algorithm and validity of a PEM leaf,
// as openssl prints them.
inline std::string OpenSSLText(const std::string& pem) {
  char tmpl[] = "/tmp/vyr-leaf-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  EXPECT_EQ(::write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
  ::close(fd);
  std::string out;
  if (FILE* p = ::popen(("openssl x509 -noout -text -in " + std::string(tmpl)).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  ::unlink(tmpl);
  return out;
}

}  // namespace vyr::acme::testing
