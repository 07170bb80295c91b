// Probe, runtime maps, storage, server state and statistics against the fake Data Plane API.

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <nlohmann/json.hpp>

#include "internal/drivers/haproxy/base_config.hpp"
#include "internal/drivers/haproxy/haproxy_test_support.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/i18n/error.hpp"
#include "internal/i18n/message.hpp"

namespace vyr::drivers::haproxy {
namespace {

using fakes::dataplane::State;

using RuntimeTest = DriverTest;

TEST_F(RuntimeTest, ProbeOfACompleteNode) {
  auto info = driver_.Probe(ctx_);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->Version, "2.6.12-1+deb12u4");
  EXPECT_EQ(info->ConfigVersion, 1);
  EXPECT_TRUE(info->BaseConfigOK);
  EXPECT_EQ(info->Hint, "");
  EXPECT_EQ(fake_.server().requests().size(), 6u);
}

TEST_F(RuntimeTest, ProbeNamesMissingURINormalisationWithoutDegrading) {
  auto rulesOf = [&]() -> nlohmann::json& { return fake_.state().committed.frontend(kFrontend)->requestRules; };
  struct Case {
    const char* what;
    std::function<void()> edit;
    std::string hint;
  } cases[] = {
      {"all five in place", [] {}, ""},
      {"two missing, named in the probe's order",
       [&] {
         auto& rules = rulesOf();
         rules.erase(std::remove_if(rules.begin(), rules.end(),
                                    [](const auto& r) {
                                      return r["normalizer"] == "path-strip-dot" ||
                                             r["normalizer"] == "percent-to-uppercase";
                                    }),
                     rules.end());
       },
       i18n::M("hints.uri_normalization_missing", "normalizers", "path-strip-dot, percent-to-uppercase").Encode()},
      {"a rule of another type with the name does not count",
       [&] {
         rulesOf() = nlohmann::json::array({{{"type", "set-var"}, {"normalizer", "path-strip-dot"}}});
       },
       i18n::M("hints.uri_normalization_missing", "normalizers",
               "path-merge-slashes, path-strip-dot, path-strip-dotdot, percent-decode-unreserved, percent-to-uppercase")
           .Encode()},
  };
  for (const auto& c : cases) {
    {
      auto lock = fake_.server().lock();
      c.edit();
    }
    auto info = driver_.Probe(ctx_);
    ASSERT_TRUE(info.ok()) << c.what;
    EXPECT_TRUE(info->BaseConfigOK) << c.what;
    EXPECT_EQ(info->Hint, c.hint) << c.what;
  }
  // The maps and the storage hints come first; unreadable rules give no hint of their own.
  fail("GET", kP + "/storage/ssl_certificates", 500);
  EXPECT_EQ(driver_.Probe(ctx_)->Hint, i18n::M("hints.cert_storage_unavailable").Encode());
  fake_.server().clearFaults();
  fail("GET", kP + "/configuration/frontends/vyr_in/http_request_rules", 404);
  auto unread = driver_.Probe(ctx_);
  ASSERT_TRUE(unread.ok());
  EXPECT_TRUE(unread->BaseConfigOK);
  EXPECT_EQ(unread->Hint, "");
}

TEST_F(RuntimeTest, ProbeNamesMissingMapsInOrder) {
  {
    auto lock = fake_.server().lock();
    auto& maps = fake_.state().maps;
    std::erase_if(maps, [](const auto& m) { return m.name() == "vyr_acme.map" || m.name() == "vyr_auth.map"; });
    maps[0].file.clear();  // listed by id only
    maps[0].id = "/etc/haproxy/maps/vyr_hosts.map";
  }
  fail("GET", kP + "/runtime/info", 500);
  fail("GET", kP + "/storage/ssl_certificates", 500);
  auto info = driver_.Probe(ctx_);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->BaseConfigOK);
  EXPECT_EQ(info->Version, "Data Plane API v3.0.0");
  // Only the maps hint: the storage hint never replaces it.
  EXPECT_EQ(info->Hint, i18n::M("hints.base_config_outdated", "maps", "vyr_auth.map, vyr_acme.map").Encode());
}

TEST_F(RuntimeTest, ProbeOfANodeWithoutStorageOrV3) {
  fail("GET", kP + "/storage/ssl_certificates", 500);
  auto info = driver_.Probe(ctx_);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->BaseConfigOK);
  EXPECT_EQ(info->Hint, i18n::M("hints.cert_storage_unavailable").Encode());

  fail("GET", "/v3/info", 404);
  auto missing = driver_.Probe(ctx_);
  ASSERT_FALSE(missing.ok());
  const auto* m = i18n::AsMessageError(missing.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->message().Key, "errors.driver.dataplane_v3_missing");
  EXPECT_EQ(fake_.server().requests().size(), 7u);  // nothing more is asked after /v3/info
}

TEST_F(RuntimeTest, MapEntriesAreWrittenThroughToTheFile) {
  ASSERT_OK(driver_.SetMapEntry(ctx_, "vyr_ipgroups.map", "10.0.0.0/8", "office"));
  ASSERT_OK(driver_.SetRoute(ctx_, Route{"shop.example", "vyr_pool_web"}));
  fake_.server().clearLog();
  ASSERT_OK(driver_.SetMapEntry(ctx_, "vyr_ipgroups.map", "10.0.0.0/8", "lab"));  // POST 409, then PUT
  EXPECT_EQ(sequence(), (std::vector<std::string>{
                            "POST " + kP + "/runtime/maps/vyr_ipgroups.map/entries?force_sync=true",
                            "PUT " + kP + "/runtime/maps/vyr_ipgroups.map/entries/10.0.0.0%2F8?force_sync=true",
                        }));
  EXPECT_EQ(*driver_.MapEntries(ctx_, "vyr_ipgroups.map"), (std::vector<Route>{{"10.0.0.0/8", "lab"}}));
  EXPECT_EQ(*driver_.Routes(ctx_), (std::vector<Route>{{"shop.example", "vyr_pool_web"}}));
  const State s = fake_.snapshot();
  EXPECT_EQ(s.maps[1].fileEntries[0].value, "lab");

  fake_.server().clearLog();
  ASSERT_OK(driver_.DeleteMapEntry(ctx_, "vyr_ipgroups.map", "10.0.0.0/8"));
  ASSERT_OK(driver_.DeleteMapEntry(ctx_, "vyr_ipgroups.map", "10.0.0.0/8"));  // already gone
  ASSERT_OK(driver_.DeleteRoute(ctx_, "shop.example"));
  EXPECT_EQ(sequence()[0], "DELETE " + kP + "/runtime/maps/vyr_ipgroups.map/entries/10.0.0.0%2F8?force_sync=true");
  EXPECT_TRUE(fake_.snapshot().maps[1].fileEntries.empty());
  EXPECT_TRUE(driver_.Routes(ctx_)->empty());
}

TEST_F(RuntimeTest, RefusedCreateIsNotRetriedAsReplace) {
  fail("POST", kP + "/runtime/maps/vyr_hosts.map/entries", 400, "bad key");
  auto err = driver_.SetRoute(ctx_, Route{"a.example", "vyr_x"});
  EXPECT_EQ(http::AsHTTPError(err)->Status, 400);
  EXPECT_EQ(fake_.server().requests().size(), 1u);
}

// Map entries travel as words of HAProxy's command line; what it cannot carry never leaves.
TEST_F(RuntimeTest, MapTextTheCommandLineCannotCarryIsRefusedBeforeSending) {
  for (const char* text : {"a;b", "a b", "a\\b", "a*", "a$b", "a#b", "a&b", "a{b}", "a\"b", "o'ff", "a\nb"}) {
    auto asValue = driver_.SetMapEntry(ctx_, "vyr_ipgroups.map", "10.0.0.0/8", text);
    EXPECT_FALSE(asValue.ok()) << text;
    EXPECT_NE(asValue.text().find("vyr_ipgroups.map entry"), std::string::npos) << asValue.text();
    EXPECT_FALSE(driver_.SetMapEntry(ctx_, "vyr_ratelimits.map", text, "0//f").ok()) << text;
    EXPECT_OK(driver_.DeleteMapEntry(ctx_, "vyr_ratelimits.map", text));  // never set, nothing to remove
  }
  auto auth = driver_.SetMapEntry(ctx_, "vyr_auth.map", "lab;x:dXNlcjpzM2NyM3Q=", "1");
  EXPECT_EQ(auth.text().find("dXNlcjpzM2NyM3Q"), std::string::npos) << auth.text();
  EXPECT_EQ(fake_.server().requests().size(), 0u);
}

TEST_F(RuntimeTest, AuthTokensNeverShowInErrors) {
  const std::string key = "office:dXNlcjpzM2NyM3Q/Pz4+";  // office:user:s3cr3t??>>
  ASSERT_OK(driver_.SetMapEntry(ctx_, "vyr_auth.map", key, "1"));
  fail("PUT", kP + "/runtime/maps/vyr_auth.map/entries/office:dXNlcjpzM2NyM3Q%2FPz4+", 500, "cannot set " + key);
  auto err = driver_.SetMapEntry(ctx_, "vyr_auth.map", key, "1");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().find("dXNlcjpzM2NyM3Q"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("office:***"), std::string::npos) << err.text();
  EXPECT_EQ(http::AsHTTPError(err)->Status, 500);

  fail("DELETE", kP + "/runtime/maps/vyr_auth.map/entries/office:dXNlcjpzM2NyM3Q%2FPz4+", 503, key);
  auto del = driver_.DeleteMapEntry(ctx_, "vyr_auth.map", key);
  EXPECT_EQ(del.text(), kP + "/runtime/maps/vyr_auth.map/entries/office:%2A%2A%2A: HTTP 503 — office:***");
}

TEST_F(RuntimeTest, CertificatesAreReplacedOrUploaded) {
  const auto id = fakes::SelfSignedIdentity();
  const std::string pem = id.certificatePEM + id.privateKeyPEM;
  ASSERT_OK(driver_.SetCertificate(ctx_, "vyr_shop.pem", pem));
  EXPECT_EQ(sequence(), (std::vector<std::string>{"PUT " + kP + "/storage/ssl_certificates/vyr_shop.pem",
                                                  "POST " + kP + "/storage/ssl_certificates"}));
  const auto requests = fake_.server().requests();
  EXPECT_EQ(requests[0].headers.at("content-type"), "text/plain");
  // The fake stores only a multipart upload whose field is "file_upload", named by its file name.
  EXPECT_TRUE(requests[1].headers.at("content-type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(fake_.snapshot().certificates.back().content, pem);
  ASSERT_OK(driver_.SetCertificate(ctx_, "vyr_shop.pem", pem));  // PUT only
  EXPECT_EQ(fake_.server().requests().size(), 3u);
  {
    auto lock = fake_.server().lock();
    fake_.state().certificates.push_back({"foreign.pem", pem});
  }
  auto certs = driver_.Certificates(ctx_);
  ASSERT_TRUE(certs.ok());
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ((*certs)[0].Name, "vyr_shop.pem");
  EXPECT_FALSE((*certs)[0].SerialNumber.empty());

  EXPECT_EQ(driver_.SetCertificate(ctx_, "shop.pem", pem).text(),
            "certificate \"shop.pem\" lacks the prefix \"vyr_\" — VYR only touches its own certificates");
  EXPECT_EQ(driver_.DeleteCertificate(ctx_, "foreign.pem").text(),
            "certificate \"foreign.pem\" lacks the prefix \"vyr_\"");
  ASSERT_OK(driver_.DeleteCertificate(ctx_, "vyr_shop.pem"));
  ASSERT_OK(driver_.DeleteCertificate(ctx_, "vyr_shop.pem"));
  EXPECT_EQ(fake_.snapshot().certificates.size(), 2u);  // the fallback and the foreign one
}

// Without the fallback certificate the node's binds on the storage lose their last
// certificate with VYR's last one: the set-up is incomplete, and the hint names the file.
TEST_F(RuntimeTest, ProbeCountsANodeWithoutTheFallbackCertificateAsIncomplete) {
  struct Case {
    const char* what;
    bool withoutAuthMap;
    const char* named;
  };
  for (const Case& c : {Case{"fallback missing", false, "00-fallback.pem"},
                        Case{"a map and the fallback missing", true, "vyr_auth.map, 00-fallback.pem"}}) {
    {
      auto lock = fake_.server().lock();
      std::erase_if(fake_.state().certificates, [](const auto& f) { return f.name == "00-fallback.pem"; });
      if (c.withoutAuthMap) std::erase_if(fake_.state().maps, [](const auto& m) { return m.name() == "vyr_auth.map"; });
    }
    auto info = driver_.Probe(ctx_);
    ASSERT_TRUE(info.ok()) << c.what;
    EXPECT_FALSE(info->BaseConfigOK) << c.what;
    EXPECT_EQ(info->Hint, i18n::M("hints.base_config_outdated", "maps", c.named).Encode()) << c.what;
  }
}

// The node finds a map entry through an answer it splits at "=": a key with base64 padding
// is never found, so writing it again adds a second copy and a replacement reads as missing.
TEST_F(RuntimeTest, KeysWithPaddingAreNotFoundByTheNode) {
  struct Case {
    const char* key;
    std::size_t copies;  // after two writes
  };
  for (const Case& c : {Case{"office:Ym9iOng=", 2}, Case{"office:Ym9iOng", 1}}) {
    EXPECT_OK(driver_.SetMapEntry(ctx_, "vyr_auth.map", c.key, "1")) << c.key;
    const auto again = driver_.SetMapEntry(ctx_, "vyr_auth.map", c.key, "1");
    EXPECT_OK(again) << c.key;
    std::size_t copies = 0;
    for (const auto& e : *driver_.MapEntries(ctx_, "vyr_auth.map")) copies += e.Host == c.key ? 1 : 0;
    EXPECT_EQ(copies, c.copies) << c.key;
    ASSERT_OK(driver_.DeleteMapEntry(ctx_, "vyr_auth.map", c.key));
    EXPECT_TRUE(driver_.MapEntries(ctx_, "vyr_auth.map")->empty()) << "a delete takes every copy of " << c.key;
  }
  ASSERT_OK(driver_.SetMapEntry(ctx_, "vyr_auth.map", "office:Ym9iOng=", "1"));
  fail("POST", kP + "/runtime/maps/vyr_auth.map/entries", 409);
  EXPECT_EQ(http::AsHTTPError(driver_.SetMapEntry(ctx_, "vyr_auth.map", "office:Ym9iOng=", "2"))->Status, 404)
      << "the replacement is written, then not read back";
}

TEST_F(RuntimeTest, GeneralFilesKeepOnlyVyrNames) {
  ASSERT_OK(driver_.SetGeneralFile(ctx_, "vyr_err_1_not_found.http", "HTTP/1.1 404 Not Found\r\n\r\n"));
  ASSERT_OK(driver_.SetGeneralFile(ctx_, "vyr_err_1_not_found.http", "HTTP/1.1 404 Not Found\r\n\r\nx"));
  {
    auto lock = fake_.server().lock();
    fake_.state().generalFiles.push_back({"other.http", ""});
  }
  // The set-up's 401 page carries VYR's name: VYR writes the standard profile's page over it.
  EXPECT_EQ(*driver_.GeneralFiles(ctx_),
            (std::vector<std::string>{"vyr_err_unauthorized.http", "vyr_err_1_not_found.http"}));
  EXPECT_EQ(fake_.snapshot().generalFiles[1].content, "HTTP/1.1 404 Not Found\r\n\r\nx");
  EXPECT_EQ(driver_.SetGeneralFile(ctx_, "x.http", "").text(), "file \"x.http\" lacks the prefix \"vyr_\"");
  ASSERT_OK(driver_.DeleteGeneralFile(ctx_, "vyr_err_1_not_found.http"));
  ASSERT_OK(driver_.DeleteGeneralFile(ctx_, "vyr_err_1_not_found.http"));
  EXPECT_EQ(*driver_.GeneralFiles(ctx_), std::vector<std::string>{"vyr_err_unauthorized.http"});
  // The base configuration names the 401 page: the node refuses to delete it.
  EXPECT_EQ(http::AsHTTPError(driver_.DeleteGeneralFile(ctx_, "vyr_err_unauthorized.http"))->Status, 409);
}

TEST_F(RuntimeTest, ServerStateAndStatistics) {
  Backend b;
  b.Name = "vyr_pool_web";
  Server s;
  s.Name = "web 1";
  s.Address = "10.0.0.1";
  s.Port = 80;
  b.Server = {s};
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  ASSERT_OK(driver_.SetServerState(ctx_, "vyr_pool_web", "web 1", "drain"));
  EXPECT_EQ(fake_.snapshot().serverStates[0].adminState, "drain");
  EXPECT_EQ(driver_.SetServerState(ctx_, "vyr_pool_web", "web 1", "MAINT").text(), "unknown server state \"MAINT\"");

  {
    auto lock = fake_.server().lock();
    fake_.state().stats = nlohmann::json::parse(R"([
      {"name":"vyr_in","type":"frontend","stats":{"req_tot":9}},
      {"name":"vyr_pool_web","type":"backend","stats":{"status":"UP","req_tot":12,"ttime":40,"rtime":30,"ctime":2,"qtime":1}},
      {"name":"stats","type":"backend","stats":{"status":"UP","req_tot":1}}])");
  }
  auto stats = driver_.NativeStats(ctx_);
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  EXPECT_EQ(*stats, (std::vector<BackendStat>{{"vyr_pool_web", 40, 30, 2, 1, 12, "UP"}}));
  EXPECT_EQ(fake_.server().requests().back().query, "type=backend");
}

}  // namespace
}  // namespace vyr::drivers::haproxy
