// The fake's own rules, shown through plain HTTP requests: what the driver tests rely on.

#include "tests/fakes/dataplane/dataplane.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/drivers/http/client.hpp"
#include "internal/drivers/http/multipart.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/lifecycle/context.hpp"
#include "tests/api/http_client.hpp"

namespace vyr::fakes::dataplane {
namespace {

using drivers::http::HTTPClient;
using drivers::http::Query;
using nlohmann::json;

// Common prefix of the API paths. The fake's own control endpoints under `/_fake/` lie outside it,
// so tests spell those out in full.
const std::string kP = "/v3/services/haproxy";

// GoogleTest builds a new fixture for each test, so each one talks to its own fake, with its own
// state, and the literal version numbers below can count from the initial version 1. Tests send
// requests through `call` and then judge the outcome with `status`.
class DataplaneFakeTest : public ::testing::Test {
 protected:
  // `start()` runs while `client_` is being initialised, because the client needs the URL of a
  // server that is already up. This works only as long as `fake_` is declared before `client_`:
  // members are built in declaration order, whatever order this list has.
  DataplaneFakeTest() : fake_(options()), client_(start(), "admin", "secret", true) {}

  static ServerOptions options() {
    ServerOptions o;
    o.user = "admin";
    o.password = "secret";
    return o;
  }
  std::string start() {
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string can't do.
    EXPECT_TRUE(fake_.server().start());
    return fake_.server().url();
  }

  // Sends one request and returns the parsed answer. The outcome goes to `lastError_`, which the
  // next call overwrites, so `status()` must be read before anything else is sent,
  // `openTransaction()` included. After a failure the returned JSON is not meaningful unless the
  // client filled it in.
  json call(std::string_view method, const std::string& path, const Query& q = {},
            std::optional<std::string> body = std::nullopt) {
    json out;
    // An empty query is passed as a null pointer. A missing body stays `nullopt`, distinct from an
    // empty text; the view points into `body`, which outlives the request.
    lastError_ = client_.request(ctx_, method, path, q.empty() ? nullptr : &q,
                                 body ? std::optional<std::string_view>(*body) : std::nullopt, &out);
    return out;
  }
  // Reduces the last call to one number: the HTTP status of a refusal, -1 for an error that
  // carries no HTTP status, and 200 for every success. An answer of 201, 202 or 204 therefore also
  // reads as 200 here; tests that need the exact code send the request through `HTTPCall`.
  std::int64_t status() const {
    const auto* h = drivers::http::AsHTTPError(lastError_);
    return !lastError_.ok() ? (h ? h->Status : -1) : 200;
  }
  // Opens a transaction on the version the node has right now and returns its id. It makes two
  // calls and so replaces `lastError_`. If the node refuses the transaction there is no `id` text
  // to convert and nlohmann's `get` throws, so a test that expects a refusal must post to
  // `/transactions` itself.
  std::string openTransaction() {
    const auto version = call("GET", kP + "/configuration/version").get<std::int64_t>();
    return call("POST", kP + "/transactions", {{"version", std::to_string(version)}})["id"].get<std::string>();
  }

  // Must stay ahead of `client_`: the client's initialiser starts this server and asks for its
  // URL.
  DataplaneFake fake_;
  HTTPClient client_;
  lifecycle::Context ctx_ = lifecycle::Context::Background();
  // Result of the latest `call`; requests sent through `rawRequest`, `HTTPCall` or another client
  // don't touch it.
  errs::Error lastError_;
};

// Follows one backend and its server from staging to commit, reading once without and once with
// the `transaction_id` to tell the committed configuration from the staged copy.
TEST_F(DataplaneFakeTest, StagedChangesStayInvisibleUntilCommit) {
  const std::string tx = openTransaction();
  call("POST", kP + "/configuration/backends", {{"transaction_id", tx}}, R"({"name":"vyr_a","mode":"http"})");
  ASSERT_EQ(status(), 200);
  call("POST", kP + "/configuration/backends/vyr_a/servers", {{"transaction_id", tx}},
       R"({"name":"s1","address":"10.0.0.1","port":80})");
  ASSERT_EQ(status(), 200);

  // Without `transaction_id` the read goes to the committed configuration, where the backend
  // doesn't exist yet.
  call("GET", kP + "/configuration/backends/vyr_a");
  EXPECT_EQ(status(), 404);
  EXPECT_EQ(call("GET", kP + "/configuration/backends/vyr_a/servers", {{"transaction_id", tx}}).size(), 1u);

  call("PUT", kP + "/transactions/" + tx);
  ASSERT_EQ(status(), 200);
  // The version went from 1 to 2: a commit counts as one step, however many changes were staged in
  // it.
  EXPECT_EQ(call("GET", kP + "/configuration/version").get<int>(), 2);
  EXPECT_EQ(call("GET", kP + "/configuration/backends/vyr_a/servers")[0]["name"], "s1");
  // A committed transaction leaves the list, unlike a refused one, which the next test shows.
  EXPECT_TRUE(call("GET", kP + "/transactions").empty());
}

// The transaction is based on version 1. The direct change that follows is accepted with
// `version=1` and moves the node to 2, so the commit finds its base outdated and gets 406.
TEST_F(DataplaneFakeTest, CommitIsRefusedOnceTheVersionMoved) {
  const std::string tx = openTransaction();
  call("POST", kP + "/configuration/backends", {{"transaction_id", tx}}, R"({"name":"vyr_a"})");
  call("POST", kP + "/configuration/backends", {{"version", "1"}}, R"({"name":"vyr_b"})");
  ASSERT_EQ(status(), 200);
  call("PUT", kP + "/transactions/" + tx);
  EXPECT_EQ(status(), 406);
  // A refused commit applies nothing: the staged backend must not show up in the committed
  // configuration.
  call("GET", kP + "/configuration/backends/vyr_a");
  EXPECT_EQ(status(), 404);
  // The refused transaction stays on the node, outdated, until someone deletes it.
  EXPECT_EQ(call("GET", kP + "/transactions/" + tx)["status"], "outdated");
  call("DELETE", kP + "/transactions/" + tx);
  EXPECT_EQ(status(), 200);
  call("GET", kP + "/transactions/" + tx);
  EXPECT_EQ(status(), 404);
}

// Asked over its control endpoint, the fake plays another writer: the next two commits find
// the version moved on and are refused; the third goes through.
TEST_F(DataplaneFakeTest, VersionMovesBeforeTheNextCommits) {
  // A second client with empty credentials, since the control endpoint is reached without the
  // API's user and password. It also leaves `lastError_` alone.
  HTTPClient control(fake_.server().url(), "", "", true);
  const Query none;
  // With `times` at 2 the version runs like this: the transaction opens on 1, its commit moves the
  // node to 2 and fails; the direct change with `version=2` moves it to 3 and fails; the one with
  // `version=3` finds the count used up, succeeds and makes it 4.
  ASSERT_TRUE(control.request(ctx_, "POST", "/_fake/version_moves", &none, R"({"times":2})", nullptr).ok());
  const std::string tx = openTransaction();
  call("POST", kP + "/configuration/backends", {{"transaction_id", tx}}, R"({"name":"vyr_a"})");
  ASSERT_EQ(status(), 200);
  call("PUT", kP + "/transactions/" + tx);
  // An outdated transaction is answered with 406, whereas a direct change carrying an old version
  // gets 409 below.
  EXPECT_EQ(status(), 406);
  const auto version = call("GET", kP + "/configuration/version").get<std::int64_t>();
  EXPECT_EQ(version, 2);
  call("POST", kP + "/configuration/backends", {{"version", std::to_string(version)}}, R"({"name":"vyr_b"})");
  EXPECT_EQ(status(), 409);
  call("POST", kP + "/configuration/backends", {{"version", "3"}}, R"({"name":"vyr_b"})");
  EXPECT_EQ(status(), 200);
  EXPECT_EQ(call("GET", kP + "/configuration/version").get<std::int64_t>(), 4);
  // A body without `times` is refused, so a mistyped request can't pass as a silent no-op.
  ASSERT_FALSE(control.request(ctx_, "POST", "/_fake/version_moves", &none, R"({})", nullptr).ok());
}

// Three ways to be refused: no version at all (400), a version other than the current one (409),
// and the right version with an invalid body (422). None of them may raise the version, which the
// last line checks.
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
  // The check is handed the candidate state, in which the staged changes already sit in
  // `committed`; that is why it can find a backend that no other reader sees yet.
  fake_.setCommitCheck([](const State& s) {
    return s.committed.backend("vyr_bad") != nullptr ? std::string("haproxy -c: invalid") : std::string();
  });
  const std::string tx = openTransaction();
  call("POST", kP + "/configuration/backends", {{"transaction_id", tx}}, R"({"name":"vyr_bad"})");
  call("PUT", kP + "/transactions/" + tx);
  EXPECT_EQ(status(), 400);
  // The text returned by the check has to reach the client inside the error, as a driver would
  // report it.
  EXPECT_NE(lastError_.text().find("haproxy -c: invalid"), std::string::npos);
  // A commit turned down by the check leaves the version where it was.
  EXPECT_EQ(call("GET", kP + "/configuration/version").get<int>(), 1);
}

// Separates what the process holds (`entries`) from what the map file holds (`fileEntries`). The
// first entry is added without a sync and the second with one, which writes both, so the file ends
// up with two entries.
TEST_F(DataplaneFakeTest, MapEntriesReachTheFileOnlyWithForceSync) {
  call("POST", kP + "/runtime/maps/vyr_hosts.map/entries", {}, R"({"key":"a.example","value":"vyr_x"})");
  call("POST", kP + "/runtime/maps/vyr_hosts.map/entries", {{"force_sync", "true"}},
       R"({"key":"b.example","value":"vyr_y"})");
  // The key alone decides a duplicate: `b.example` is refused although its value differs.
  call("POST", kP + "/runtime/maps/vyr_hosts.map/entries", {}, R"({"key":"b.example","value":"vyr_z"})");
  EXPECT_EQ(status(), 409);
  call("DELETE", kP + "/runtime/maps/vyr_ipgroups.map/entries/10.0.0.0%2F8");
  EXPECT_EQ(status(), 404);
  // `snapshot()` returns a copy, so `hosts` refers into `s` and is not changed by the PUT further
  // down; the last line takes a new snapshot for that reason.
  const State s = fake_.snapshot();
  const RuntimeMap& hosts = s.maps[0];
  ASSERT_EQ(hosts.entries.size(), 2u);
  ASSERT_EQ(hosts.fileEntries.size(), 2u);  // the sync writes everything the process holds
  call("PUT", kP + "/runtime/maps/vyr_hosts.map/entries/a.example", {}, R"({"value":"vyr_q"})");
  // The update came without `force_sync`, so the file still has the value written by the earlier
  // sync.
  EXPECT_EQ(fake_.snapshot().maps[0].fileEntries[0].value, "vyr_x");
}

// Entries are found by key after removals have moved the later ones and after a state load.
TEST_F(DataplaneFakeTest, MapEntriesAreFoundByKeyAfterRemovalsAndLoads) {
  const std::string entries = kP + "/runtime/maps/vyr_hosts.map/entries";
  for (const char* k : {"a", "b", "c"}) {
    call("POST", entries, {}, json{{"key", k}, {"value", std::string("vyr_") + k}}.dump());
  }
  // Removing the first entry shifts `b` and `c` down by one. The lookups that follow would hit the
  // wrong entry, or none, if positions remembered by key were not brought up to date.
  call("DELETE", entries + "/a");
  EXPECT_EQ(status(), 200);
  EXPECT_EQ(call("GET", entries + "/c")["value"], "vyr_c");
  call("PUT", entries + "/c", {}, R"({"value":"vyr_c2"})");
  // A second look at the shifted list: `b` must still be known as present, or this would add it
  // twice.
  call("POST", entries, {}, R"({"key":"b","value":"vyr_again"})");
  EXPECT_EQ(status(), 409);
  call("GET", entries + "/a");
  EXPECT_EQ(status(), 404);
  // Starts from a snapshot so that only the entries differ from the live state. In the loaded list
  // `c` comes second and has a new value, while `b` is gone, so answers based on the old list
  // would show up in the reads below.
  State seeded = fake_.snapshot();
  seeded.maps[0].entries = {{"x", "vyr_x"}, {"c", "vyr_seeded"}};
  call("PUT", "/_fake/state", {}, seeded.toJSON().dump());
  ASSERT_EQ(status(), 200) << lastError_.text();
  EXPECT_EQ(call("GET", entries + "/c")["value"], "vyr_seeded");
  call("GET", entries + "/b");
  EXPECT_EQ(status(), 404);
  const State s = fake_.snapshot();
  // Two entries mean that the load replaced the list and did not merge into it.
  ASSERT_EQ(s.maps[0].entries.size(), 2u);
}

// Uploading the same name twice is a conflict, and replacing a name that was never stored is not
// found: POST only creates and PUT only replaces.
TEST_F(DataplaneFakeTest, StorageKeepsFilesByName) {
  const auto form = drivers::http::MultipartFile("file_upload", "vyr_err.http", "HTTP/1.1 503\r\n\r\n");
  ASSERT_TRUE(client_.rawRequest(ctx_, "POST", kP + "/storage/general", nullptr, form.contentType, form.body).ok());
  auto again = client_.rawRequest(ctx_, "POST", kP + "/storage/general", nullptr, form.contentType, form.body);
  EXPECT_TRUE(drivers::http::IsConflict(again.error()));
  auto missing = client_.rawRequest(ctx_, "PUT", kP + "/storage/ssl_certificates/vyr_x.pem", nullptr, "text/plain",
                                    std::string_view("x"));
  EXPECT_TRUE(drivers::http::IsNotFound(missing.error()));
  const auto pem = SelfSignedIdentity();
  // Certificate and private key go into one PEM file, one after the other.
  const auto cert = drivers::http::MultipartFile("file_upload", "vyr_x.pem", pem.certificatePEM + pem.privateKeyPEM);
  ASSERT_TRUE(
      client_.rawRequest(ctx_, "POST", kP + "/storage/ssl_certificates", nullptr, cert.contentType, cert.body).ok());
  // In decimal, as the Data Plane API reports it.
  const std::string serial = call("GET", kP + "/storage/ssl_certificates/vyr_x.pem")["serial"].get<std::string>();
  // Needed beside the next check, because `find_first_not_of` also returns `npos` for an empty
  // text.
  EXPECT_FALSE(serial.empty());
  EXPECT_EQ(serial.find_first_not_of("0123456789"), std::string::npos) << serial;
}

TEST_F(DataplaneFakeTest, RefusesWrongCredentialsAndDumpsState) {
  HTTPClient stranger(fake_.server().url(), "admin", "wrong", true);
  json out;
  auto err = stranger.request(ctx_, "GET", kP + "/configuration/version", nullptr, std::nullopt, &out);
  EXPECT_EQ(drivers::http::AsHTTPError(err)->Status, 401);

  State seeded = State::Initial();
  // Version 9 and one map fewer make the state differ from the initial one, so the round trip
  // can't succeed merely by returning defaults.
  seeded.version = 9;
  seeded.maps.pop_back();
  State loaded;
  // `FromJSON` reports through its return value: an empty text means loaded, anything else is the
  // reason for refusal, as for the array below.
  ASSERT_EQ(State::FromJSON(seeded.toJSON(), loaded), "");
  EXPECT_EQ(loaded.toJSON(), seeded.toJSON());
  EXPECT_NE(State::FromJSON(json::array(), loaded), "");
}

// Bodies are held against the API's models: the wrong JSON shape is refused as its decoder
// refuses it (400), a broken rule as its validator does (422), and a member the model lacks,
// which the real API drops in silence, is refused too while the fake is strict.
TEST_F(DataplaneFakeTest, BodiesAreHeldAgainstTheModels) {
  const std::string backends = kP + "/configuration/backends";
  // `status` is compared with the fixture's `status()`, so 200 stands for any success. The two
  // refusals differ in kind: `"connect_timeout":"5s"` is text where a number belongs and gives
  // 400, while `"deny_status":99` has the right type but a value out of range and gives 422.
  const struct {
    const char* what;
    std::string path;
    std::string body;
    std::int64_t status;
  } cases[] = {
      {"redispatch as a text", backends, R"({"name":"vyr_a","redispatch":"enabled"})", 400},
      {"hash type as a text", backends, R"({"name":"vyr_a","hash_type":"consistent"})", 400},
      {"compression in another shape", backends, R"({"name":"vyr_a","compression":{"algo":"gzip"}})", 422},
      {"cookie mode as a flag", backends, R"({"name":"vyr_a","cookie":{"name":"SRV","insert":true}})", 422},
      {"cookie without a name", backends, R"({"name":"vyr_a","cookie":{"type":"insert"}})", 422},
      {"unknown cookie mode", backends, R"({"name":"vyr_a","cookie":{"name":"SRV","type":"passive"}})", 422},
      {"redispatch without its member", backends, R"({"name":"vyr_a","redispatch":{}})", 422},
      {"unknown balance", backends, R"({"name":"vyr_a","balance":{"algorithm":"fastest"}})", 422},
      {"check URI with a blank", backends, R"({"name":"vyr_a","httpchk_params":{"uri":"/a b"}})", 422},
      {"compression algorithm", backends, R"({"name":"vyr_a","compression":{"algorithms":["br"]}})", 422},
      {"error file code", backends, R"({"name":"vyr_a","error_files":[{"code":418,"file":"/x"}]})", 422},
      {"timeout as a text", backends, R"({"name":"vyr_a","connect_timeout":"5s"})", 400},
      {"name with a blank", backends, R"({"name":"vyr a"})", 422},
      {"unknown member", backends, R"({"name":"vyr_a","balance_mode":"x"})", 422},
      {"the model's shapes", backends,
       R"({"name":"vyr_a","redispatch":{"enabled":"enabled"},"hash_type":{"method":"consistent"},)"
       R"("compression":{"algorithms":["gzip"],"types":["text/html"]},)"
       R"("cookie":{"name":"SRV","type":"insert","indirect":true,"nocache":true}})",
       200},
      {"server port 0", backends + "/vyr_a/servers", R"({"name":"s","address":"10.0.0.1","port":0})", 422},
      {"server without address", backends + "/vyr_a/servers", R"({"name":"s","port":80})", 422},
      {"server backup as a flag", backends + "/vyr_a/servers", R"({"name":"s","address":"a","backup":true})", 400},
      {"server reaction to errors", backends + "/vyr_a/servers", R"({"name":"s","address":"a","on-error":"retry"})",
       422},
      {"server agent port 0", backends + "/vyr_a/servers", R"({"name":"s","address":"a","agent-port":0})", 422},
      {"server TLS floor", backends + "/vyr_a/servers", R"({"name":"s","address":"a","ssl_min_ver":"TLSv1.2"})", 200},
      {"bind ALPN with a blank", kP + "/configuration/frontends/vyr_in/binds", R"({"name":"b","alpn":"h2 x"})", 422},
      {"bind ssl as a text", kP + "/configuration/frontends/vyr_in/binds", R"({"name":"b","ssl":"enabled"})", 400},
      {"rule of an unknown type", backends + "/vyr_a/http_request_rules", R"([{"type":"set-hdr"}])", 422},
      {"response rule of a request type", backends + "/vyr_a/http_response_rules", R"([{"type":"auth"}])", 422},
      {"deny status", backends + "/vyr_a/http_request_rules", R"([{"type":"deny","deny_status":99}])", 422},
      {"rule member the model lacks", backends + "/vyr_a/http_request_rules", R"([{"type":"deny","status":403}])", 422},
      {"a rule's position, which the list's order gives", backends + "/vyr_a/http_request_rules",
       R"([{"type":"deny","index":0}])", 422},
      {"mark value", backends + "/vyr_a/http_request_rules", R"([{"type":"set-mark","mark_value":"0xg"}])", 422},
      {"mark value in hex", backends + "/vyr_a/http_request_rules", R"([{"type":"set-mark","mark_value":"0x1F"}])",
       200},
      {"log level", backends + "/vyr_a/http_response_rules", R"([{"type":"set-log-level","log_level":"loud"}])", 422},
      {"nice value", backends + "/vyr_a/http_request_rules", R"([{"type":"set-nice","nice_value":2000}])", 422},
      {"map file with a blank", backends + "/vyr_a/http_request_rules", R"([{"type":"set-map","map_file":"a b"}])",
       422},
      {"return header without its format", backends + "/vyr_a/http_request_rules",
       R"([{"type":"return","return_hdrs":[{"name":"X"}]}])", 422},
  };
  for (const auto& c : cases) {
    // Each case stages its change in a transaction of its own that is deleted at the end, so
    // nothing is committed and `vyr_a` can be created anew every time.
    const std::string tx = openTransaction();
    // Rule lists are written as a whole, with a PUT of an array; the other paths take a POST of
    // one object.
    const bool put = c.path.ends_with("_rules");
    // Servers and rules need their backend to exist in the same transaction. Cases that post to
    // `backends` are left out, as they create `vyr_a` themselves. The bind cases get the backend
    // too but don't use it.
    if (!c.path.ends_with("backends")) call("POST", backends, {{"transaction_id", tx}}, R"({"name":"vyr_a"})");
    call(put ? "PUT" : "POST", c.path, {{"transaction_id", tx}}, c.body);
    // Has to come before the DELETE, which overwrites `lastError_`. EXPECT lets the remaining
    // cases run and `what` names the one that failed.
    EXPECT_EQ(status(), c.status) << c.what << ": " << lastError_.text();
    call("DELETE", kP + "/transactions/" + tx);
  }
}

// A lenient fake does what the real API does with a member its model lacks: it keeps the rest
// and drops the member, and lists it for the test to see.
TEST_F(DataplaneFakeTest, LenientFakeDropsUnknownMembersAndListsThem) {
  fake_.setStrict(false);
  const std::string tx = openTransaction();
  call("POST", kP + "/configuration/backends", {{"transaction_id", tx}},
       R"({"name":"vyr_a","cookie":{"name":"SRV","insert":true},"compression":{"algo":"gzip"}})");
  ASSERT_EQ(status(), 200) << lastError_.text();
  const json back = call("GET", kP + "/configuration/backends/vyr_a", {{"transaction_id", tx}});
  // `cookie` keeps its known `name`, and `compression` stays as an empty object once its only
  // member is dropped.
  EXPECT_EQ(back, json::parse(R"({"name":"vyr_a","cookie":{"name":"SRV"},"compression":{}})"));
  // The list belongs to the state and not to the staged copy, so it shows although the transaction
  // was never committed. `compression` precedes `cookie`, the reverse of the body, because
  // nlohmann's `json` keeps object members sorted by key.
  EXPECT_EQ(fake_.snapshot().dropped, (std::vector<std::string>{"backend.compression.algo", "backend.cookie.insert"}));
}

// The statuses the real API gives where a naive fake would answer otherwise.
TEST_F(DataplaneFakeTest, AnswersWithTheRealAPIsStatuses) {
  const std::string auth = "Basic YWRtaW46c2VjcmV0";  // admin:secret
  // Sends plain HTTP requests, since `status()` reports every success as 200 and this test must
  // tell 200, 201, 202 and 204 apart.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& type = "application/json") {
    return tests::HTTPCall(method, fake_.server().url() + path, body,
                           {{"Authorization", auth}, {"Content-Type", type}});
  };
  const std::string tx = openTransaction();
  EXPECT_EQ(send("POST", kP + "/configuration/backends?transaction_id=" + tx, R"({"name":"vyr_a"})").status, 202);
  EXPECT_EQ(send("PUT", kP + "/configuration/backends/vyr_a?transaction_id=" + tx, R"({"name":"vyr_a"})").status, 202);
  EXPECT_EQ(send("PUT", kP + "/transactions/" + tx).status, 202);
  // The commit above raised the version from 1 to 2, which is what the direct change must name.
  auto direct = send("DELETE", kP + "/configuration/backends/vyr_a?version=2");
  EXPECT_EQ(direct.status, 202);
  EXPECT_FALSE(direct.header("Reload-ID").empty());

  // The children of a section that does not exist are an empty list; a child written under
  // it, or a request in an unknown transaction, is a bad request.
  auto servers = send("GET", kP + "/configuration/backends/vyr_gone/servers");
  EXPECT_EQ(servers.status, 200);
  EXPECT_EQ(json::parse(servers.body), json::array());
  EXPECT_EQ(send("GET", kP + "/configuration/frontends/gone/binds").body, "[]");
  const std::string next = openTransaction();
  const std::string server = R"({"name":"s1","address":"10.0.0.1","port":80})";
  EXPECT_EQ(send("POST", kP + "/configuration/backends/vyr_gone/servers?transaction_id=" + next, server).status, 400);
  EXPECT_EQ(send("PUT", kP + "/configuration/backends/vyr_gone/servers/s1?transaction_id=" + next, server).status, 400);
  EXPECT_EQ(send("DELETE", kP + "/configuration/frontends/gone/binds/b1?transaction_id=" + next).status, 400);
  EXPECT_EQ(send("POST", kP + "/configuration/backends?transaction_id=no-such-id", R"({"name":"vyr_c"})").status, 400);
  EXPECT_EQ(send("GET", kP + "/configuration/backends?transaction_id=no-such-id").status, 400);
  // The same unknown id is 404 when it is the resource in the path, but 400 when it is a
  // `transaction_id` parameter.
  EXPECT_EQ(send("PUT", kP + "/transactions/no-such-id").status, 404);

  // A certificate stored or replaced is accepted for a reload.
  const auto pem = SelfSignedIdentity();
  const auto cert = drivers::http::MultipartFile("file_upload", "vyr_c.pem", pem.certificatePEM + pem.privateKeyPEM);
  auto uploaded = send("POST", kP + "/storage/ssl_certificates", cert.body, cert.contentType);
  EXPECT_EQ(uploaded.status, 202);
  EXPECT_FALSE(uploaded.header("Reload-ID").empty());
  // A replacement sends the bare PEM text, unlike the upload, which is a multipart form.
  auto replaced = send("PUT", kP + "/storage/ssl_certificates/vyr_c.pem", pem.certificatePEM + pem.privateKeyPEM,
                       "text/plain");
  EXPECT_EQ(replaced.status, 202);
  EXPECT_FALSE(replaced.header("Reload-ID").empty());

  // A stored file the configuration names stays; a replace is accepted for a reload.
  const auto form = drivers::http::MultipartFile("file_upload", "vyr_err.http", "HTTP/1.1 503\r\n\r\n");
  // A new general file is answered with 201, where a new certificate gets 202.
  ASSERT_EQ(send("POST", kP + "/storage/general", form.body, form.contentType).status, 201);
  EXPECT_EQ(send("PUT", kP + "/storage/general/vyr_err.http", form.body, form.contentType).status, 202);
  const auto version = call("GET", kP + "/configuration/version").get<std::int64_t>();
  call("POST", kP + "/configuration/backends", {{"version", std::to_string(version)}},
       R"({"name":"vyr_b","error_files":[{"code":503,"file":"/etc/haproxy/general/vyr_err.http"}]})");
  ASSERT_TRUE(lastError_.ok()) << lastError_.text();
  EXPECT_EQ(send("DELETE", kP + "/storage/general/vyr_err.http").status, 409);
  // Creating the backend raised the version by one, hence `version + 1`; the refused file removal
  // in between did not change it. With the backend gone nothing names the file any more, and the
  // same DELETE succeeds.
  call("DELETE", kP + "/configuration/backends/vyr_b", {{"version", std::to_string(version + 1)}});
  EXPECT_EQ(send("DELETE", kP + "/storage/general/vyr_err.http").status, 204);
}

// The node keeps at most max_open_transactions in progress; a further one is refused.
TEST_F(DataplaneFakeTest, OpenTransactionsAreCapped) {
  {
    // The inner block releases the lock before the first request. Requests are handled under this
    // lock, so keeping it while waiting for an answer would block both sides.
    auto lock = fake_.server().lock();
    fake_.state().maxOpenTransactions = 2;
  }
  openTransaction();
  openTransaction();
  // Posted directly because `openTransaction()` can't return an id for a refused request. Version
  // 1 is still current, as opening transactions doesn't move it, so the cap is what refuses this
  // one.
  call("POST", kP + "/transactions", {{"version", "1"}});
  EXPECT_EQ(status(), 429);
}

}  // namespace
}  // namespace vyr::fakes::dataplane
