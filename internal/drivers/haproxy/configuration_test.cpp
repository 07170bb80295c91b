// Backends, servers, transactions and binds against the fake Data Plane API.

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <functional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/drivers/haproxy/haproxy_test_support.hpp"
#include "internal/drivers/http/node_errors.hpp"

namespace vyr::drivers::haproxy {
namespace {

using fakes::dataplane::State;

// The ids the fake gives to the first and second transaction opened in a test. The last digits
// count the openings, so tests can write down the expected paths in advance.
const std::string kTx1 = "7e1f0c2a-0000-4000-8000-000000000001";
const std::string kTx2 = "7e1f0c2a-0000-4000-8000-000000000002";

fakes::ServerOptions fakeOptions() {
  fakes::ServerOptions o;
  o.user = "admin";
  o.password = "secret";
  return o;
}

class ConfigurationTest : public DriverTest {
 protected:
  ConfigurationTest() : DriverTest(fakeOptions()) {}
};

// What a node can give back of a desired backend: the fields it keeps, in its own form.
Backend readBack(Backend b) {
  b.TargetCertificateName.clear();
  b.ErrorFiles.clear();
  b.ErrorReturn.reset();
  b.PathRules.clear();
  // Must come before the next line clears SSE. A backend with SSE and no tunnel timeout reads back
  // with 3600000 ms, while an explicit 5000 stays 5000.
  if (b.TimeoutTunnelMs <= 0 && b.SSE) b.TimeoutTunnelMs = 3600000;
  b.GRPC = b.SSE = b.HTTP3 = b.CacheEnabled = b.TracingEnabled = false;
  b.CacheTTLSeconds = 0;
  b.WAFEnabled = b.WAFSQLi = b.WAFXSS = b.WAFLFI = b.WAFScanners = false;
  b.WAFMode.clear();
  // Without the HTTP check the URI has no place on the node, so it is expected back empty.
  if (!b.CheckHTTP) b.CheckURI.clear();
  const std::string cookie = text::TrimSpace(b.CookieName);
  b.CookieName = cookie;
  for (auto& s : b.Server) {
    // Two states can be told apart on the way back: `maint` stays, and whatever else was asked
    // for, an empty state included, reads as `ready`.
    if (s.State != "maint") s.State = "ready";
  }
  // Protocol and TLS mode are read from the first server element. With no server to carry them, an
  // https backend comes back as plain http without TLS settings.
  if (b.Server.empty() || b.Protocol != "https") {
    b.Protocol = "http";
    b.TLSMode.clear();
    b.TargetCertificateFile.clear();
  } else if (b.TLSMode != "pinned") {
    // A certificate file belongs to `pinned` alone. Of the other modes `system` keeps its name,
    // and the rest come back as an empty mode with the protocol still https.
    b.TargetCertificateFile.clear();
    if (b.TLSMode != "system") b.TLSMode.clear();
  }
  // The check values also live on the servers, so a backend without servers reads them back as 0.
  if (b.Server.empty()) b.CheckIntervalMs = b.CheckFall = b.CheckRise = 0;
  return b;
}

// Applies a set of differing backends, reads them all in one call and compares them by index. This
// relies on the fake listing backends in the order they were created.
TEST_F(ConfigurationTest, BackendVariantsReadBackAsApplied) {
  std::vector<Backend> variants;
  {
    Backend b;
    b.Name = "vyr_pool_minimal";
    b.Server = {server("web1", "10.0.0.1")};
    variants.push_back(b);
  }
  {
    Backend b;
    b.Name = "vyr_pool_options";
    b.Balance = "leastconn";
    b.CheckHTTP = true;
    // The space, `?`, `$` and `#` mean something in a URL or in HAProxy's configuration, so this
    // URI comes back unchanged if encoding and decoding mirror each other.
    b.CheckURI = "/health check?x=$1#frag";
    // The names hold a space, a colon and a slash, so the mapping to the node's names and back is
    // exercised; the second address is a host name.
    b.Server = {server("web 1", "10.0.0.1", 8080), server("a:b/c", "web.internal", 8081)};
    // A weight of 0 is a value of its own and has to come back as 0, not be left out as if it were
    // unset.
    b.Server[0].Weight = 0;
    b.Server[0].MaxConnections = 50;
    b.Server[1].Backup = true;
    b.Server[1].State = "maint";
    b.TimeoutConnectMs = 5000;
    b.TimeoutServerMs = 30000;
    b.TimeoutQueueMs = 1000;
    b.TimeoutHTTPRequestMs = 2000;
    b.TimeoutKeepAliveMs = 3000;
    b.TimeoutTunnelMs = 5000;
    b.Retries = 3;
    b.Redispatch = true;
    b.Reuse = "safe";
    b.Compression = true;
    // The blanks around the name are dropped on the way to the node, so readBack expects `SRVID`.
    b.CookieName = "  SRVID ";
    b.CheckIntervalMs = 2000;
    b.CheckFall = 3;
    b.CheckRise = 2;
    b.HashConsistent = true;
    variants.push_back(b);
  }
  {
    Backend b;
    b.Name = "vyr_host_app_example_com";
    b.Balance = "roundrobin";
    b.Protocol = "https";
    b.TLSMode = "pinned";
    b.TargetCertificateFile = "/etc/haproxy/general/vyr_pin_app_example_com.pem";
    b.TargetCertificateName = "app internal";
    b.Server = {server("target", "2001:db8::5", 443)};
    // The values mix sample expressions with text that merely looks special: a lone percent sign,
    // quotes, `#`, `$`, backslashes, an unclosed `%[src` and an empty value. Request headers stand
    // before response headers because the driver reads them back in that order.
    b.Header = {{"request", "X-Forwarded-Proto", "https"},
                {"request", "X-Forwarded-For", "%[src]"},
                {"request", "X-Forwarded-Host", "%[req.hdr(host)] at 50%"},
                {"response", "X-Note", "50% \"off\" #1 $HOME \\o/"},
                {"response", "X-Open", "%[src"},
                {"response", "X-Empty", ""}};
    // No tunnel timeout is set here, so SSE brings in the one of 3600000 ms, and that is the one
    // trace of the flag in the expected record.
    b.SSE = true;
    b.HTTP3 = true;
    b.CacheEnabled = true;
    b.TracingEnabled = true;
    b.WAFEnabled = true;
    b.WAFSQLi = true;
    b.ErrorFiles = {{503, "/etc/haproxy/general/vyr_err_1_unavailable.http"}};
    variants.push_back(b);
  }
  {
    Backend b;
    b.Name = "vyr_host_system_tls";
    b.Protocol = "https";
    // `system` needs no certificate file, and the mode itself must survive the way through the
    // server element.
    b.TLSMode = "system";
    b.Server = {server("target", "10.0.0.9", 443)};
    variants.push_back(b);
  }
  {
    Backend b;
    b.Name = "vyr_host_unverified";
    b.Protocol = "https";
    // https with the TLS mode left empty: the protocol must still read back as https, and the mode
    // as empty.
    b.Server = {server("target", "10.0.0.9", 443)};
    b.GRPC = true;
    variants.push_back(b);
  }
  {
    Backend b;
    // A backend that answers by itself and has no servers, so the read-back runs with no first
    // server element. The error return is not read back.
    b.Name = "vyr_err_1_not_found";
    b.ErrorReturn = ErrorReturn{404, "/etc/haproxy/general/vyr_err_1_not_found.http"};
    variants.push_back(b);
  }

  for (const auto& b : variants) ASSERT_OK(driver_.ApplyBackend(ctx_, b)) << b.Name;
  auto back = driver_.Backends(ctx_);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The size is asserted first, since the loop below uses the same index into both lists.
  ASSERT_EQ(back->size(), variants.size());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    EXPECT_EQ((*back)[i], readBack(variants[i])) << variants[i].Name;
  }
  // Applying the same record again changes nothing that reads back.
  for (const auto& b : variants) ASSERT_OK(driver_.ApplyBackend(ctx_, b)) << b.Name;
  // The second round finds each backend present and so takes the PUT path, where the first round
  // created them with POST.
  EXPECT_EQ(*driver_.Backends(ctx_), *back);
  EXPECT_TRUE(fake_.snapshot().transactions.empty());
}

// A header value written in the literal form "%%[src]" sends the text "%[src]"; it must not
// read back as the sample expression the host asks for, or the drift would stay hidden.
TEST_F(ConfigurationTest, LiteralPercentOnTheNodeReadsBackAsItIs) {
  Backend b;
  b.Name = "vyr_host_app";
  b.Header = {{"request", "X-Forwarded-For", "%[src]"}};
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  // First shows that the driver sends the sample expression unchanged, so the difference found
  // below comes from the edit on the node.
  const auto sent = fake_.snapshot().committed.backends[0].requestRules;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["hdr_format"], "%[src]");
  {
    // Edits the committed rule behind the driver's back. The inner scope gives up the fake's lock
    // before the driver sends its next request.
    auto lock = fake_.server().lock();
    fake_.state().committed.backends[0].requestRules[0]["hdr_format"] = "%%[src]";
  }
  auto back = driver_.Backends(ctx_);
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ((*back)[0].Header.size(), 1u);
  EXPECT_EQ((*back)[0].Header[0].Value, "%%[src]");
}

// Pins the order of requests for a backend the node does not have. Both GETs below the backend's
// path answer 404, so the backend and its two servers are created with POST. The reads carry no
// transaction id; the writes between open and commit do.
TEST_F(ConfigurationTest, NewBackendRequestSequence) {
  Backend b;
  b.Name = "vyr_pool_web";
  b.Balance = "roundrobin";
  b.Server = {server("web1", "10.0.0.1"), server("web2", "10.0.0.2")};
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  const std::string tx = "transaction_id=" + kTx1;
  EXPECT_EQ(sequence(), (std::vector<std::string>{
                            "GET " + kP + "/configuration/backends/vyr_pool_web",
                            "GET " + kP + "/configuration/version",
                            "POST " + kP + "/transactions?version=1",
                            "POST " + kP + "/configuration/backends?" + tx,
                            "PUT " + kP + "/configuration/backends/vyr_pool_web/http_request_rules?" + tx,
                            "PUT " + kP + "/configuration/backends/vyr_pool_web/http_response_rules?" + tx,
                            "GET " + kP + "/configuration/backends/vyr_pool_web/servers",
                            "POST " + kP + "/configuration/backends/vyr_pool_web/servers?" + tx,
                            "POST " + kP + "/configuration/backends/vyr_pool_web/servers?" + tx,
                            "PUT " + kP + "/transactions/" + kTx1,
                        }));
  const auto requests = fake_.server().requests();
  // Index 3 is the POST of the backend: settings that are not set are left out of the body. Index
  // 4 shows that an empty rule list is sent as `[]`, and index 7 is the first server.
  EXPECT_EQ(requests[3].body, R"({"name":"vyr_pool_web","mode":"http","balance":{"algorithm":"roundrobin"}})");
  EXPECT_EQ(requests[4].body, "[]");
  EXPECT_EQ(requests[7].body, R"({"name":"web1","address":"10.0.0.1","port":80,"weight":100,"check":"enabled"})");
}

TEST_F(ConfigurationTest, ServerChangeRequestSequence) {
  Backend b;
  b.Name = "vyr_pool_web";
  b.Server = {server("web1", "10.0.0.1"), server("web2", "10.0.0.2")};
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  // Clears the request log alone: the fake's version and count of transactions go on, hence
  // version 2 and the second id below.
  fake_.server().clearLog();

  // web1 gets a new address, web2 is dropped and web3 is new, so one call has to replace, create
  // and delete. The delete comes last, after the desired servers are written.
  b.Server = {server("web1", "10.0.0.11"), server("web3", "10.0.0.3")};
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  const std::string tx = "transaction_id=" + kTx2;
  const std::string be = kP + "/configuration/backends/vyr_pool_web";
  EXPECT_EQ(sequence(), (std::vector<std::string>{
                            "GET " + be,
                            "GET " + kP + "/configuration/version",
                            "POST " + kP + "/transactions?version=2",
                            "PUT " + be + "?" + tx,
                            "PUT " + be + "/http_request_rules?" + tx,
                            "PUT " + be + "/http_response_rules?" + tx,
                            "GET " + be + "/servers",
                            "PUT " + be + "/servers/web1?" + tx,
                            "POST " + be + "/servers?" + tx,
                            "DELETE " + be + "/servers/web2?" + tx,
                            "PUT " + kP + "/transactions/" + kTx2,
                        }));
  auto back = driver_.Backends(ctx_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[0].Server, b.Server);
}

// The failure comes after body and header rules were staged, which shows that a half-written
// change does not reach the committed configuration and does not raise the version.
TEST_F(ConfigurationTest, FailureAtTheServerStepChangesNothing) {
  Backend b;
  b.Name = "vyr_pool_web";
  b.Server = {server("web1", "10.0.0.1")};
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  const auto before = fake_.snapshot().toJSON();

  b.Balance = "source";
  b.Header = {{"request", "X-A", "1"}};
  b.Server = {server("web1", "10.0.0.1"), server("web2", "10.0.0.2")};
  fakes::Fault fault;
  fault.status = 500;
  fault.body = R"({"code":500,"message":"boom"})";
  // The fault is on the POST. web1 exists and is written with PUT, so the request that fails is
  // the one creating web2.
  fake_.server().addFault("POST", kP + "/configuration/backends/vyr_pool_web/servers", fault);
  auto err = driver_.ApplyBackend(ctx_, b);
  ASSERT_FALSE(err.ok());
  // The node's status can still be read from the error, as inTransaction passes a change's error
  // on unaltered.
  EXPECT_EQ(http::AsHTTPError(err)->Status, 500);

  const auto after = fake_.snapshot();
  EXPECT_TRUE(after.transactions.empty());
  EXPECT_EQ(after.toJSON()["configuration"], before["configuration"]);
  EXPECT_EQ(after.version, before["version"].get<std::int64_t>());
}

TEST_F(ConfigurationTest, VersionMovedBeforeCommitFailsThenConverges) {
  Backend b;
  b.Name = "vyr_pool_web";
  b.Server = {server("web1", "10.0.0.1")};
  bool bumped = false;
  fake_.setRequestHook([&](const fakes::Request& r, State& s) {
    // Another writer commits between this driver's open and commit.
    if (!bumped && r.method == "PUT" && r.path.starts_with(kP + "/transactions/")) {
      ++s.version;
      bumped = true;
    }
  });
  auto err = driver_.ApplyBackend(ctx_, b);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.text().starts_with("commit transaction: ")) << err.text();
  ASSERT_NE(http::AsHTTPError(err), nullptr);
  EXPECT_EQ(http::AsHTTPError(err)->Status, 406);  // outdated
  EXPECT_TRUE(fake_.snapshot().transactions.empty());
  EXPECT_EQ(fake_.snapshot().committed.backend("vyr_pool_web"), nullptr);

  // The second call reads the version afresh and opens its transaction there, so no state from the
  // failed attempt has to be cleaned up by the caller.
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  auto back = driver_.Backends(ctx_);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], readBack(b));
}

// The node's other refusals inside a transaction: the change fails with the node's answer,
// nothing stays open, and the next call converges once the cause is gone.
TEST_F(ConfigurationTest, RefusalsInsideATransactionFailCleanlyAndTheNextCallConverges) {
  struct Case {
    const char* what;
    std::function<void(State&)> breakNode;  // applied once, right after the transaction opened
    std::function<void(State&)> mendNode;
    std::function<errs::Error(HAProxy&)> change;
  };
  Backend b;
  b.Name = "vyr_pool_web";
  b.Server = {server("web1", "10.0.0.1")};
  const Bind bind{"vyr_bind_8443", 8443, "", true, "/etc/haproxy/certs/", "h2,http/1.1"};
  const Case cases[] = {
      {"the transaction vanished (another writer discarded it): unknown id", [](State& s) { s.transactions.clear(); },
       [](State&) {}, [&](HAProxy& d) { return d.ApplyBackend(ctx_, b); }},
      {"the frontend is missing: a bind under a missing parent",
       [](State& s) {
         // The open transaction holds its own copy of the configuration. The frontend must go from
         // both: the staged copy so that this change fails, and the committed one so that it is
         // missing until it is mended.
         s.committed.frontends.clear();
         s.transactions.back().staged.frontends.clear();
       },
       [](State& s) { s.committed.frontends.push_back(State::Initial().committed.frontends[0]); },
       [&](HAProxy& d) { return d.ApplyBind(ctx_, "vyr_in", bind); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool broken = false;
    // The first request with a `transaction_id` parameter comes right after the opening, so the
    // node breaks between the opening and the first change.
    fake_.setRequestHook([&](const fakes::Request& r, State& s) {
      if (!broken && r.param("transaction_id")) {
        c.breakNode(s);
        broken = true;
      }
    });
    const auto err = c.change(driver_);
    ASSERT_FALSE(err.ok());
    ASSERT_NE(http::AsHTTPError(err), nullptr) << err.text();
    EXPECT_EQ(http::AsHTTPError(err)->Status, 400) << err.text();
    // In the first case the transaction is already gone when the driver removes it, and the 404
    // counts as removed; in the second the driver's own removal clears it.
    EXPECT_TRUE(fake_.snapshot().transactions.empty());
    // The hook refers to locals of this loop pass and is taken off before they go out of scope,
    // and before the node is mended.
    fake_.setRequestHook({});
    {
      auto lock = fake_.server().lock();
      c.mendNode(fake_.state());
    }
    EXPECT_OK(c.change(driver_));
  }
}

// The context is cancelled while the header rules are being written, with the transaction open.
// The caller's context can't carry the cleanup any more, so the empty list shows that the removal
// runs under a context of its own.
TEST_F(ConfigurationTest, CancelledContextStillDiscardsTheTransaction) {
  Backend b;
  b.Name = "vyr_pool_web";
  b.Server = {server("web1", "10.0.0.1")};
  // A child of the fixture's context, so that cancelling it leaves `ctx_` usable.
  auto ctx = lifecycle::Context::WithCancel(ctx_);
  fake_.setRequestHook([&](const fakes::Request& r, State&) {
    if (r.method == "PUT" && r.path.ends_with("/http_request_rules")) ctx.cancel();
  });
  EXPECT_FALSE(driver_.ApplyBackend(ctx, b).ok());
  EXPECT_TRUE(fake_.snapshot().transactions.empty());
  EXPECT_EQ(fake_.snapshot().committed.backend("vyr_pool_web"), nullptr);
}

TEST_F(ConfigurationTest, ForeignNamesAreRefusedWithoutARequest) {
  Backend b;
  b.Name = "web";
  EXPECT_EQ(driver_.ApplyBackend(ctx_, b).text(),
            "backend \"web\" lacks the prefix \"vyr_\" — VYR only touches its own backends");
  // The upper-case name shows that the prefix is compared exactly. The delete passes no suffix, so
  // its message ends after the prefix.
  EXPECT_EQ(driver_.DeleteBackend(ctx_, "VYR_x").text(), "backend \"VYR_x\" lacks the prefix \"vyr_\"");
  // An empty log proves that the name is checked before the first read, not just before the first
  // write.
  EXPECT_TRUE(fake_.server().requests().empty());
}

// No transaction is opened for a delete. The version is 2 because applying the backend was the one
// commit before it.
TEST_F(ConfigurationTest, DeleteBackendIsOneVersionedDelete) {
  Backend b;
  b.Name = "vyr_pool_web";
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  fake_.server().clearLog();
  ASSERT_OK(driver_.DeleteBackend(ctx_, "vyr_pool_web"));
  EXPECT_EQ(sequence(), (std::vector<std::string>{"GET " + kP + "/configuration/version",
                                                  "DELETE " + kP + "/configuration/backends/vyr_pool_web?version=2"}));
  EXPECT_OK(driver_.DeleteBackend(ctx_, "vyr_pool_web"));  // already gone
  EXPECT_TRUE(driver_.Backends(ctx_)->empty());
}

TEST_F(ConfigurationTest, BindsAreCreatedReplacedAndDeleted) {
  Bind bind{"vyr_bind_8443", 8443, "", true, "/etc/haproxy/certs/", "h2,http/1.1"};
  ASSERT_OK(driver_.ApplyBind(ctx_, "vyr_in", bind));
  bind.ALPN = "http/1.1";
  // The name is taken by the first call, so the POST is refused and the same transaction goes on
  // with a PUT. The list read afterwards holds one bind with the new ALPN value.
  ASSERT_OK(driver_.ApplyBind(ctx_, "vyr_in", bind));  // 409, then PUT
  auto binds = driver_.Binds(ctx_, "vyr_in");
  ASSERT_TRUE(binds.ok());
  EXPECT_EQ(*binds, std::vector<Bind>{bind});
  // Index 2 follows the version read and the opening of the first transaction, so it is the first
  // POST and still carries `h2,http/1.1`. The empty third field is left out of the body.
  EXPECT_EQ(
      fake_.server().requests()[2].body,
      R"({"name":"vyr_bind_8443","port":8443,"ssl":true,"ssl_certificate":"/etc/haproxy/certs/","alpn":"h2,http/1.1"})");

  ASSERT_OK(driver_.DeleteBind(ctx_, "vyr_in", "vyr_bind_8443"));
  fake_.server().clearLog();
  // A bind that is not there: the empty transaction is committed.
  ASSERT_OK(driver_.DeleteBind(ctx_, "vyr_in", "vyr_bind_9000"));
  // Two applies and one delete used the first three ids, so this is the fourth. Its commit being
  // the last request shows that the 404 did not lead to a discard.
  EXPECT_EQ(sequence().back(), "PUT " + kP + "/transactions/7e1f0c2a-0000-4000-8000-000000000004");
  EXPECT_TRUE(driver_.Binds(ctx_, "vyr_in")->empty());
  EXPECT_TRUE(driver_.Binds(ctx_, "no_such_frontend")->empty());
  EXPECT_TRUE(fake_.snapshot().transactions.empty());
}

// When the opening itself fails there is no transaction to remove. The error keeps the path and
// status of the node's answer behind the driver's prefix.
TEST_F(ConfigurationTest, OpenTransactionFailureIsWrapped) {
  fakes::Fault fault;
  fault.status = 503;
  fake_.server().addFault("POST", kP + "/transactions", fault);
  auto err = driver_.ApplyBind(ctx_, "vyr_in", Bind{"vyr_bind_81", 81, "", false, "", ""});
  EXPECT_TRUE(err.text().starts_with("open transaction: " + kP + "/transactions: HTTP 503")) << err.text();
}

// A version that is not a whole number is refused in the wording of every other decoding error.
TEST_F(ConfigurationTest, MalformedVersionNamesTheTypeItMissed) {
  const std::string path = kP + "/configuration/version";
  const struct {
    std::string body;
    std::string cause;
  } cases[] = {
      {R"("7")", "json: cannot unmarshal string into value of type int64"},
      {"7.5", "json: cannot unmarshal number 7.5 into value of type int64"},
      {"[7]", "json: cannot unmarshal array into value of type int64"},
      {"9223372036854775808", "json: cannot unmarshal number 9223372036854775808 into value of type int64"},
  };
  for (const auto& c : cases) {
    fakes::Fault fault;
    fault.status = 200;
    fault.body = c.body;
    fault.contentType = "application/json";
    // Each fault answers one request, so the next pass meets its own body and not the one before.
    fault.times = 1;
    fake_.server().addFault("GET", path, fault);
    auto err = driver_.ApplyBind(ctx_, "vyr_in", Bind{"vyr_bind_81", 81, "", false, "", ""});
    // The text starts with the path and not with `open transaction: `, because the version is read
    // before the opening and its error is passed on as it is.
    EXPECT_EQ(err.text(), path + ": response is not valid JSON: " + c.cause) << c.body;
  }
}

// The options travel in the shapes of the API's models, so that a real node keeps them.
TEST_F(ConfigurationTest, BackendOptionsTravelInTheModelsShapes) {
  Backend b;
  b.Name = "vyr_pool_options";
  b.Redispatch = true;
  b.Compression = true;
  b.CookieName = " SRV ";
  b.HashConsistent = true;
  b.CheckHTTP = true;
  b.CheckURI = "/health check";
  b.Server = {server("web1", "10.0.0.1")};
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  const nlohmann::json body = fake_.snapshot().committed.backends[0].body;
  // Each of these options is an object with named members in the API's models, so the test
  // compares whole objects; an extra or missing member would fail it.
  EXPECT_EQ(body["redispatch"], nlohmann::json::parse(R"({"enabled":"enabled"})"));
  EXPECT_EQ(body["hash_type"], nlohmann::json::parse(R"({"method":"consistent"})"));
  EXPECT_EQ(body["compression"], nlohmann::json::parse(R"({"algorithms":["gzip"],"types":["text/html","text/plain",)"
                                                       R"("text/css","text/xml","application/javascript",)"
                                                       R"("application/json","application/xhtml+xml"]})"));
  EXPECT_EQ(body["cookie"], nlohmann::json::parse(R"({"name":"SRV","type":"insert","indirect":true,"nocache":true})"));
  // The space goes out as `%20`, because a raw one would end the URI in the request line. The last
  // check of this test expects it back as a space.
  EXPECT_EQ(body["httpchk_params"]["uri"], "/health%20check");
  // The cookie tells HAProxy which server a client belongs to, so each server needs a value of its
  // own; here it is the server's name.
  EXPECT_EQ(fake_.snapshot().committed.backends[0].children[0]["cookie"], "web1");
  auto back = driver_.Backends(ctx_);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE((*back)[0].Redispatch && (*back)[0].Compression && (*back)[0].HashConsistent);
  EXPECT_EQ((*back)[0].CookieName, "SRV");
  EXPECT_EQ((*back)[0].CheckURI, "/health check");
}

// What the node really keeps decides the read-back: an option in another shape or mode (an
// older VYR's body, an operator's edit) reads back as not set, so drift rewrites it.
TEST_F(ConfigurationTest, OptionsInAnotherShapeReadBackAsTheNodeKeepsThem) {
  Backend b;
  b.Name = "vyr_pool_options";
  b.Redispatch = b.Compression = b.HashConsistent = true;
  b.CookieName = "SRV";
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  // Each case swaps one member of the stored body for `value` and names the record expected from
  // it. The lambdas are called on the spot and change one field of a copy of `b`, so the other
  // options must stay as they were.
  const struct {
    const char* what;
    const char* member;
    const char* value;
    Backend expected;
  } cases[] = {
      {"redispatch as a text", "redispatch", R"("enabled")",
       [&] {
         auto e = b;
         e.Redispatch = false;
         return e;
       }()},
      {"redispatch disabled", "redispatch", R"({"enabled":"disabled"})",
       [&] {
         auto e = b;
         e.Redispatch = false;
         return e;
       }()},
      {"hash type as a text", "hash_type", R"("consistent")",
       [&] {
         auto e = b;
         e.HashConsistent = false;
         return e;
       }()},
      {"map-based hashing", "hash_type", R"({"method":"map-based"})",
       [&] {
         auto e = b;
         e.HashConsistent = false;
         return e;
       }()},
      {"compression in the old shape", "compression", R"({"algo":"gzip","type":"text/html"})",
       [&] {
         auto e = b;
         e.Compression = false;
         return e;
       }()},
      {"compression of fewer types", "compression", R"({"algorithms":["gzip"],"types":["text/html"]})",
       [&] {
         // gzip is on here, but for one type instead of the whole set the driver writes, and that
         // counts as not set.
         auto e = b;
         e.Compression = false;
         return e;
       }()},
      {"passive cookie", "cookie", R"({"name":"SRV","insert":true,"indirect":true,"nocache":true})",
       [&] {
         // The name comes back with the differing mode in brackets. It can't equal the desired
         // `SRV`, so the difference shows up when the records are compared.
         auto e = b;
         e.CookieName = "SRV (passive indirect nocache)";
         return e;
       }()},
      {"rewrite cookie", "cookie", R"({"name":"SRV","type":"rewrite"})",
       [&] {
         auto e = b;
         e.CookieName = "SRV (rewrite)";
         return e;
       }()},
  };
  for (const auto& c : cases) {
    nlohmann::json kept;
    {
      auto lock = fake_.server().lock();
      auto& body = fake_.state().committed.backends[0].body;
      // The original body is kept and put back at the end of the pass, so each case differs from
      // the applied backend in one member.
      kept = body;
      body[c.member] = nlohmann::json::parse(c.value);
    }
    auto back = driver_.Backends(ctx_);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ((*back)[0], readBack(c.expected)) << c.what;
    auto lock = fake_.server().lock();
    fake_.state().committed.backends[0].body = kept;
  }
}

// Transactions that can no longer commit (opened before the version moved on, as a killed
// writer leaves them) are removed; one at the current version may be a live writer's.
TEST_F(ConfigurationTest, StaleTransactionsAreDiscardedLiveOnesKept) {
  {
    auto lock = fake_.server().lock();
    auto& st = fake_.state();
    st.version = 5;
    // With the version at 5, `old` fails both tests for staying and is removed. `live` stands at
    // the current version, and `failed` is older but no longer in progress, so both are kept.
    for (const auto& [id, version, status] : {std::tuple{"old", 3, "in_progress"}, std::tuple{"live", 5, "in_progress"},
                                              std::tuple{"failed", 2, "failed"}}) {
      fakes::dataplane::Transaction t;
      t.id = id;
      t.version = version;
      t.status = status;
      st.transactions.push_back(t);
    }
  }
  ASSERT_OK(driver_.DiscardStaleTransactions(ctx_));
  std::vector<std::string> left;
  for (const auto& t : fake_.snapshot().transactions) left.push_back(t.id);
  EXPECT_EQ(left, (std::vector<std::string>{"live", "failed"}));
  // One list, one version read and one delete: the transactions that are kept cause no request of
  // their own.
  EXPECT_EQ(sequence(), (std::vector<std::string>{"GET " + kP + "/transactions", "GET " + kP + "/configuration/version",
                                                  "DELETE " + kP + "/transactions/old"}));
}

// Notes what the driver tells its ledger, and can refuse to note.
class RecordingLedger final : public TransactionLedger {
 public:
  errs::Error Opened(std::string_view id) override {
    // The event is recorded before the refusal, so a refused note also appears in `events`.
    events.push_back("opened " + std::string(id));
    if (refuse) return errs::New("database is locked");
    return {};
  }
  void Closed(std::string_view id) override { events.push_back("closed " + std::string(id)); }

  std::vector<std::string> events;
  bool refuse = false;
};

// Every transaction the driver opens is noted before its first change and closed once it is
// committed or removed; one the node could not remove stays noted for the next cycle.
TEST_F(ConfigurationTest, TransactionsAreNotedBeforeUseAndClosedAfter) {
  RecordingLedger ledger;
  driver_.NoteTransactionsIn(ledger);
  Backend b;
  b.Name = "vyr_pool_web";
  b.Server = {server("web1", "10.0.0.1")};
  ASSERT_OK(driver_.ApplyBackend(ctx_, b));
  EXPECT_EQ(ledger.events, (std::vector<std::string>{"opened " + kTx1, "closed " + kTx1}));

  // A change that fails: the transaction is removed, then forgotten.
  ledger.events.clear();
  // The backend exists by now, so its body is written with PUT. That is the first write of the
  // transaction, and the failure comes after the id was noted.
  fail("PUT", kP + "/configuration/backends/vyr_pool_web", 500, R"({"code":500,"message":"boom"})");
  EXPECT_FALSE(driver_.ApplyBackend(ctx_, b).ok());
  EXPECT_EQ(ledger.events, (std::vector<std::string>{"opened " + kTx2, "closed " + kTx2}));

  // The removal fails too: the id stays noted.
  ledger.events.clear();
  const std::string tx3 = "7e1f0c2a-0000-4000-8000-000000000003";
  fail("PUT", kP + "/configuration/backends/vyr_pool_web", 500, R"({"code":500,"message":"boom"})");
  // With the removal failing as well, the driver must not report the id as closed. One `opened`
  // event without its `closed` is what tells the next cycle what to clean up.
  fail("DELETE", kP + "/transactions/" + tx3, 503);
  EXPECT_FALSE(driver_.ApplyBackend(ctx_, b).ok());
  EXPECT_EQ(ledger.events, (std::vector<std::string>{"opened " + tx3}));
  ASSERT_EQ(fake_.snapshot().transactions.size(), 1u);

  // The next cycle removes it by its id; a second removal finds it gone, which is no error.
  fake_.server().clearFaults();
  // The faults are cleared first, or this removal would fail like the one before. It addresses the
  // transaction by the noted id alone.
  ASSERT_OK(driver_.DiscardTransaction(ctx_, tx3));
  EXPECT_TRUE(fake_.snapshot().transactions.empty());
  ASSERT_OK(driver_.DiscardTransaction(ctx_, tx3));

  // A transaction that cannot be noted is not used: it is removed and the change fails.
  ledger.events.clear();
  ledger.refuse = true;
  fake_.server().clearLog();
  auto err = driver_.ApplyBackend(ctx_, b);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "note transaction: database is locked");
  EXPECT_TRUE(fake_.snapshot().transactions.empty());
  // No request carries the id as a parameter, so nothing was staged. The removal names the
  // transaction in its path and does not match this search.
  for (const auto& request : sequence()) EXPECT_EQ(request.find("transaction_id="), std::string::npos) << request;
}

}  // namespace
}  // namespace vyr::drivers::haproxy
