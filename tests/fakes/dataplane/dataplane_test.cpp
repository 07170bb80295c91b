// The fake's own rules, shown through plain HTTP requests: what the driver tests rely on.

#include "tests/fakes/dataplane/dataplane.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/drivers/http/client.hpp"
#include "internal/drivers/http/multipart.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/lifecycle/context.hpp"

namespace vyr::fakes::dataplane {
namespace {

using drivers::http::HTTPClient;
using drivers::http::Query;
using nlohmann::json;

const std::string kP = "/v3/services/haproxy";

class DataplaneFakeTest : public ::testing::Test {
 protected:
  DataplaneFakeTest() : fake_(options()), client_(start(), "admin", "secret", true) {}

  static ServerOptions options() {
    ServerOptions o;
    o.user = "admin";
    o.password = "secret";
    return o;
  }
  std::string start() {
    EXPECT_TRUE(fake_.server().start());
    return fake_.server().url();
  }

  json call(std::string_view method, const std::string& path, const Query& q = {},
            std::optional<std::string> body = std::nullopt) {
    json out;
    lastError_ = client_.request(ctx_, method, path, q.empty() ? nullptr : &q,
                                 body ? std::optional<std::string_view>(*body) : std::nullopt, &out);
    return out;
  }
  std::int64_t status() const {
    const auto* h = drivers::http::AsHTTPError(lastError_);
    return !lastError_.ok() ? (h ? h->Status : -1) : 200;
  }
  std::string openTransaction() {
    const auto version = call("GET", kP + "/configuration/version").get<std::int64_t>();
    return call("POST", kP + "/transactions", {{"version", std::to_string(version)}})["id"].get<std::string>();
  }

  DataplaneFake fake_;
  HTTPClient client_;
  lifecycle::Context ctx_ = lifecycle::Context::Background();
  errs::Error lastError_;
};

TEST_F(DataplaneFakeTest, StagedChangesStayInvisibleUntilCommit) {
  const std::string tx = openTransaction();
  call("POST", kP + "/configuration/backends", {{"transaction_id", tx}}, R"({"name":"vyr_a","mode":"http"})");
  ASSERT_EQ(status(), 200);
  call("POST", kP + "/configuration/backends/vyr_a/servers", {{"transaction_id", tx}},
       R"({"name":"s1","address":"10.0.0.1","port":80})");
  ASSERT_EQ(status(), 200);

  call("GET", kP + "/configuration/backends/vyr_a");
  EXPECT_EQ(status(), 404);
  EXPECT_EQ(call("GET", kP + "/configuration/backends/vyr_a/servers", {{"transaction_id", tx}}).size(), 1u);

  call("PUT", kP + "/transactions/" + tx);
  ASSERT_EQ(status(), 200);
  EXPECT_EQ(call("GET", kP + "/configuration/version").get<int>(), 2);
  EXPECT_EQ(call("GET", kP + "/configuration/backends/vyr_a/servers")[0]["name"], "s1");
  EXPECT_TRUE(call("GET", kP + "/transactions").empty());
}

TEST_F(DataplaneFakeTest, CommitIsRefusedOnceTheVersionMoved) {
  const std::string tx = openTransaction();
  call("POST", kP + "/configuration/backends", {{"transaction_id", tx}}, R"({"name":"vyr_a"})");
  call("POST", kP + "/configuration/backends", {{"version", "1"}}, R"({"name":"vyr_b"})");
  ASSERT_EQ(status(), 200);
  call("PUT", kP + "/transactions/" + tx);
  EXPECT_EQ(status(), 409);
  call("GET", kP + "/configuration/backends/vyr_a");
  EXPECT_EQ(status(), 404);
  // The refused transaction stays on the node, failed, until someone deletes it.
  EXPECT_EQ(call("GET", kP + "/transactions/" + tx)["status"], "failed");
  call("DELETE", kP + "/transactions/" + tx);
  EXPECT_EQ(status(), 200);
  call("GET", kP + "/transactions/" + tx);
  EXPECT_EQ(status(), 404);
}

// Asked over its control endpoint, the fake plays another writer: the next two commits find
// the version moved on and are refused; the third goes through.
TEST_F(DataplaneFakeTest, VersionMovesBeforeTheNextCommits) {
  HTTPClient control(fake_.server().url(), "", "", true);
  const Query none;
  ASSERT_TRUE(control.request(ctx_, "POST", "/_fake/version_moves", &none, R"({"times":2})", nullptr).ok());
  const std::string tx = openTransaction();
  call("POST", kP + "/configuration/backends", {{"transaction_id", tx}}, R"({"name":"vyr_a"})");
  ASSERT_EQ(status(), 200);
  call("PUT", kP + "/transactions/" + tx);
  EXPECT_EQ(status(), 409);
  const auto version = call("GET", kP + "/configuration/version").get<std::int64_t>();
  EXPECT_EQ(version, 2);
  call("POST", kP + "/configuration/backends", {{"version", std::to_string(version)}}, R"({"name":"vyr_b"})");
  EXPECT_EQ(status(), 409);
  call("POST", kP + "/configuration/backends", {{"version", "3"}}, R"({"name":"vyr_b"})");
  EXPECT_EQ(status(), 200);
  EXPECT_EQ(call("GET", kP + "/configuration/version").get<std::int64_t>(), 4);
  ASSERT_FALSE(control.request(ctx_, "POST", "/_fake/version_moves", &none, R"({})", nullptr).ok());
}

TEST_F(DataplaneFakeTest, DirectChangesNeedTheCurrentVersion) {
  call("POST", kP + "/configuration/backends", {}, R"({"name":"vyr_a"})");
  EXPECT_EQ(status(), 400);
  call("POST", kP + "/configuration/backends", {{"version", "7"}}, R"({"name":"vyr_a"})");
  EXPECT_EQ(status(), 409);
  call("POST", kP + "/configuration/backends", {{"version", "1"}}, R"({"name":"bad name"})");
  EXPECT_EQ(status(), 422);
  EXPECT_EQ(call("GET", kP + "/configuration/version").get<int>(), 1);
}

TEST_F(DataplaneFakeTest, CommitCheckRefusesLikeTheNode) {
  fake_.setCommitCheck([](const State& s) {
    return s.committed.backend("vyr_bad") != nullptr ? std::string("haproxy -c: invalid") : std::string();
  });
  const std::string tx = openTransaction();
  call("POST", kP + "/configuration/backends", {{"transaction_id", tx}}, R"({"name":"vyr_bad"})");
  call("PUT", kP + "/transactions/" + tx);
  EXPECT_EQ(status(), 400);
  EXPECT_NE(lastError_.text().find("haproxy -c: invalid"), std::string::npos);
  EXPECT_EQ(call("GET", kP + "/configuration/version").get<int>(), 1);
}

TEST_F(DataplaneFakeTest, MapEntriesReachTheFileOnlyWithForceSync) {
  call("POST", kP + "/runtime/maps/vyr_hosts.map/entries", {}, R"({"key":"a.example","value":"vyr_x"})");
  call("POST", kP + "/runtime/maps/vyr_hosts.map/entries", {{"force_sync", "true"}},
       R"({"key":"b.example","value":"vyr_y"})");
  call("POST", kP + "/runtime/maps/vyr_hosts.map/entries", {}, R"({"key":"b.example","value":"vyr_z"})");
  EXPECT_EQ(status(), 409);
  call("DELETE", kP + "/runtime/maps/vyr_ipgroups.map/entries/10.0.0.0%2F8");
  EXPECT_EQ(status(), 404);
  const State s = fake_.snapshot();
  const RuntimeMap& hosts = s.maps[0];
  ASSERT_EQ(hosts.entries.size(), 2u);
  ASSERT_EQ(hosts.fileEntries.size(), 2u);  // the sync writes everything the process holds
  call("PUT", kP + "/runtime/maps/vyr_hosts.map/entries/a.example", {}, R"({"value":"vyr_q"})");
  EXPECT_EQ(fake_.snapshot().maps[0].fileEntries[0].value, "vyr_x");
}

// Entries are found by key after removals have moved the later ones and after a state load.
TEST_F(DataplaneFakeTest, MapEntriesAreFoundByKeyAfterRemovalsAndLoads) {
  const std::string entries = kP + "/runtime/maps/vyr_hosts.map/entries";
  for (const char* k : {"a", "b", "c"}) {
    call("POST", entries, {}, json{{"key", k}, {"value", std::string("vyr_") + k}}.dump());
  }
  call("DELETE", entries + "/a");
  EXPECT_EQ(status(), 200);
  EXPECT_EQ(call("GET", entries + "/c")["value"], "vyr_c");
  call("PUT", entries + "/c", {}, R"({"value":"vyr_c2"})");
  call("POST", entries, {}, R"({"key":"b","value":"vyr_again"})");
  EXPECT_EQ(status(), 409);
  call("GET", entries + "/a");
  EXPECT_EQ(status(), 404);
  State seeded = fake_.snapshot();
  seeded.maps[0].entries = {{"x", "vyr_x"}, {"c", "vyr_seeded"}};
  call("PUT", "/_fake/state", {}, seeded.toJSON().dump());
  ASSERT_EQ(status(), 200) << lastError_.text();
  EXPECT_EQ(call("GET", entries + "/c")["value"], "vyr_seeded");
  call("GET", entries + "/b");
  EXPECT_EQ(status(), 404);
  const State s = fake_.snapshot();
  ASSERT_EQ(s.maps[0].entries.size(), 2u);
}

TEST_F(DataplaneFakeTest, StorageKeepsFilesByName) {
  const auto form = drivers::http::MultipartFile("file_upload", "vyr_err.http", "HTTP/1.1 503\r\n\r\n");
  ASSERT_TRUE(client_.rawRequest(ctx_, "POST", kP + "/storage/general", nullptr, form.contentType, form.body).ok());
  auto again = client_.rawRequest(ctx_, "POST", kP + "/storage/general", nullptr, form.contentType, form.body);
  EXPECT_TRUE(drivers::http::IsConflict(again.error()));
  auto missing = client_.rawRequest(ctx_, "PUT", kP + "/storage/ssl_certificates/vyr_x.pem", nullptr, "text/plain",
                                    std::string_view("x"));
  EXPECT_TRUE(drivers::http::IsNotFound(missing.error()));
  const auto pem = SelfSignedIdentity();
  const auto cert = drivers::http::MultipartFile("file_upload", "vyr_x.pem", pem.certificatePEM + pem.privateKeyPEM);
  ASSERT_TRUE(client_.rawRequest(ctx_, "POST", kP + "/storage/ssl_certificates", nullptr, cert.contentType, cert.body)
                  .ok());
  // In decimal, as the Data Plane API reports it.
  const std::string serial = call("GET", kP + "/storage/ssl_certificates/vyr_x.pem")["serial"].get<std::string>();
  EXPECT_FALSE(serial.empty());
  EXPECT_EQ(serial.find_first_not_of("0123456789"), std::string::npos) << serial;
}

TEST_F(DataplaneFakeTest, RefusesWrongCredentialsAndDumpsState) {
  HTTPClient stranger(fake_.server().url(), "admin", "wrong", true);
  json out;
  auto err = stranger.request(ctx_, "GET", kP + "/configuration/version", nullptr, std::nullopt, &out);
  EXPECT_EQ(drivers::http::AsHTTPError(err)->Status, 401);

  State seeded = State::Initial();
  seeded.version = 9;
  seeded.maps.pop_back();
  State loaded;
  ASSERT_EQ(State::FromJSON(seeded.toJSON(), loaded), "");
  EXPECT_EQ(loaded.toJSON(), seeded.toJSON());
  EXPECT_NE(State::FromJSON(json::array(), loaded), "");
}

}  // namespace
}  // namespace vyr::fakes::dataplane
