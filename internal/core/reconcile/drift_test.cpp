/*
 * Pins what the drift checks report when a node's content differs from the recorded payloads, and
 * what is then stored. The comparison tests hand rows and mocked node reads to `BackendDrift`,
 * `DriftProxy` and `DriftDNS` and compare the returned reasons as exact message text. The
 * `PersistDrift` tests start from rows and reasons instead, run against a real repository on an
 * in-memory database, and read states and log lines back afterwards. The two halves meet in the
 * row id: it keys the reasons that the first half produces and the second half consumes.
 */
#include "internal/core/reconcile/drift.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <mutex>

#include "internal/drivers/drivers_test_support.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace vyr::core::reconcile {
namespace {

namespace repos = storage::repositories;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Return;
using ::testing::StrictMock;
using SV = std::string_view;

// The context is a function-local static, so the returned reference stays valid for as long as the
// tests run.
const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

// Common starting point of both sides in the backend table. Protocol is http and the health check
// is not switched on, so a case about TLS or the check URI has to turn those on for both sides
// first, or it shows that the field is skipped.
BackendPayload Desired() {
  BackendPayload b;
  b.Name = "vyr_pool_web";
  b.Balance = "roundrobin";
  b.Protocol = "http";
  b.Server = {{"a", "10.0.0.1", 80, 100, false, "ready", 0}, {"b", "10.0.0.2", 80, 100, false, "ready", 0}};
  return b;
}

// Each case starts from two equal backends, edits one or both, and expects one message at most.
// "balance before timeout" changes two fields and expects just the balance, which fixes the order
// of comparison as part of the behaviour.
TEST(BackendDrift, FirstDifferenceWins) {
  struct Case {
    const char* what;
    // Gets both sides by reference, so a case can change the desired backend, the node's, or both.
    std::function<void(BackendPayload& desired, drivers::Backend& actual)> edit;
    std::string want;  // empty: no drift
  };
  // Messages are compared as whole strings, so the order of the JSON keys and the type of each
  // value count: retries appear as bare integers, redispatch as booleans, and timeouts as text
  // with a unit such as "3000 ms".
  const std::vector<Case> cases = {
      {"equal", [](auto&, auto&) {}, ""},
      {"operator set leastconn", [](auto&, auto& a) { a.Balance = "leastconn"; },
       R"({"key":"drift.value_differs","params":{"actual":"leastconn","desired":"roundrobin","field":"balance"}})"},
      {"empty desired balance is the node's business", [](auto& d, auto& a) { d.Balance = "", a.Balance = "source"; },
       ""},
      {"balance before timeout", [](auto& d, auto& a) { a.Balance = "x", d.TimeoutConnectMs = 5; },
       R"({"key":"drift.value_differs","params":{"actual":"x","desired":"roundrobin","field":"balance"}})"},
      {"health-check uri",
       [](auto& d, auto& a) { d.CheckHTTP = a.CheckHTTP = true, d.CheckURI = "/health", a.CheckURI = "/"; },
       R"({"key":"drift.value_differs","params":{"actual":"/","desired":"/health","field":"httpchk"}})"},
      // With the check off the node holds no check and reads back no URI; the stored one waits.
      {"health-check uri of a check that is off", [](auto& d, auto& a) { d.CheckURI = "/health", a.CheckURI = ""; },
       ""},
      {"empty protocol counts as http", [](auto& d, auto&) { d.Protocol = ""; }, ""},
      {"protocol", [](auto& d, auto&) { d.Protocol = "https"; },
       R"({"key":"drift.value_differs","params":{"actual":"http","desired":"https","field":"protocol"}})"},
      {"verify none", [](auto& d, auto& a) { d.Protocol = a.Protocol = "https", d.TLSMode = "system"; },
       R"({"key":"drift.value_differs","params":{"actual":"none","desired":"system","field":"verify"}})"},
      {"verify compared only for https", [](auto& d, auto&) { d.TLSMode = "system"; }, ""},
      {"header count",
       [](auto& d, auto&) {
         // One desired header against none on the node: the count is reported, with no header
         // name.
         d.Header = {{"request", "X-A", "1"}};
       },
       R"({"key":"drift.header_count","params":{"actual":0,"desired":1}})"},
      {"header value",
       [](auto& d, auto& a) {
         // Same direction and name, value 1 against 2. The message names the header but carries
         // neither value.
         d.Header = {{"request", "X-A", "1"}}, a.Header = {{"request", "X-A", "2"}};
       },
       R"({"key":"drift.header_differs","params":{"name":"X-A"}})"},
      {"header direction",
       [](auto& d, auto& a) {
         // Each side has one header in total, so this is not a count difference, although the
         // request list has one against none. The direction alone makes the rule differ.
         d.Header = {{"request", "X-A", "1"}}, a.Header = {{"response", "X-A", "1"}};
       },
       R"({"key":"drift.header_differs","params":{"name":"X-A"}})"},
      // The node keeps request and response headers in two lists and reads the request list first.
      {"response header listed before a request header",
       [](auto& d, auto& a) {
         // Taken as plain lists these differ at the first position. Compared direction by
         // direction, X-A meets X-A and X-B meets X-B, so a different interleaving is no drift.
         d.Header = {{"response", "X-B", "2"}, {"request", "X-A", "1"}};
         a.Header = {{"request", "X-A", "1"}, {"response", "X-B", "2"}};
       },
       ""},
      {"header order within one direction",
       [](auto& d, auto& a) {
         // Here order matters: the desired requests are X-A, X-B and the node's are X-B, X-A. The
         // first pair already differs and the message takes the name from the desired side, X-A.
         // The response header X-C matches.
         d.Header = {{"response", "X-C", "3"}, {"request", "X-A", "1"}, {"request", "X-B", "2"}};
         a.Header = {{"request", "X-B", "2"}, {"request", "X-A", "1"}, {"response", "X-C", "3"}};
       },
       R"({"key":"drift.header_differs","params":{"name":"X-A"}})"},
      {"desired timeout 0 is never compared", [](auto&, auto& a) { a.TimeoutConnectMs = 3000; }, ""},
      {"timeout in ms", [](auto& d, auto& a) { d.TimeoutConnectMs = 5000, a.TimeoutConnectMs = 3000; },
       R"({"key":"drift.value_differs","params":{"actual":"3000 ms","desired":"5000 ms","field":"connect-timeout"}})"},
      {"tunnel timeout", [](auto& d, auto&) { d.TimeoutTunnelMs = 3600000; },
       R"({"key":"drift.value_differs","params":{"actual":"0 ms","desired":"3600000 ms","field":"tunnel-timeout"}})"},
      {"retries as integers", [](auto& d, auto& a) { d.Retries = 3, a.Retries = 1; },
       R"({"key":"drift.value_differs","params":{"actual":1,"desired":3,"field":"retries"}})"},
      {"redispatch as booleans", [](auto&, auto& a) { a.Redispatch = true; },
       R"({"key":"drift.value_differs","params":{"actual":true,"desired":false,"field":"redispatch"}})"},
      {"cookie also when desired is empty", [](auto&, auto& a) { a.CookieName = "SRV"; },
       R"({"key":"drift.value_differs","params":{"actual":"SRV","desired":"","field":"cookie"}})"},
      {"check interval", [](auto& d, auto& a) { d.CheckIntervalMs = 2000, a.CheckIntervalMs = 1000; },
       R"({"key":"drift.value_differs","params":{"actual":"1000 ms","desired":"2000 ms","field":"inter"}})"},
      {"hash type", [](auto& d, auto&) { d.HashConsistent = true; },
       R"({"key":"drift.value_differs","params":{"actual":false,"desired":true,"field":"hash-type consistent"}})"},
      {"servers in another order", [](auto&, auto& a) { std::swap(a.Server[0], a.Server[1]); }, ""},
      {"weight, backup and state are not compared",
       [](auto&, auto& a) { a.Server[0].Weight = 1, a.Server[0].Backup = true, a.Server[0].State = "maint"; }, ""},
      {"server missing", [](auto&, auto& a) { a.Server.pop_back(); },
       R"({"key":"drift.server_missing","params":{"name":"b"}})"},
      {"server extra",
       [](auto&, auto& a) {
         // Servers a and b still match, so the additional one is what remains to report. Servers
         // are matched by name, which is also why swapping a and b above gives no drift.
         a.Server.push_back({"c", "10.0.0.3", 80, 1, false, "ready", 0});
       },
       R"({"key":"drift.server_extra","params":{"name":"c"}})"},
      {"IPv6 address in brackets",
       [](auto& d, auto& a) { d.Server[0].Address = "2001:db8::5", d.Server[0].Port = 443, a.Server[0].Port = 443; },
       R"({"key":"drift.server_address","params":{"actual":"10.0.0.1:443","desired":"[2001:db8::5]:443","name":"a"}})"},
      {"maxconn", [](auto& d, auto&) { d.Server[1].MaxConnections = 50; },
       R"j({"key":"drift.value_differs","params":{"actual":0,"desired":50,"field":"maxconn (b)"}})j"},
  };
  // Both sides are rebuilt for each case, so an edit cannot leak into the next one; `what` names
  // the failing case.
  for (const auto& c : cases) {
    BackendPayload desired = Desired();
    drivers::Backend actual = Desired();
    c.edit(desired, actual);
    EXPECT_EQ(BackendDrift(desired, actual), c.want) << c.what;
  }
}

// Builds a row in memory without storing it. The id is what the returned reasons are keyed by, so
// the tests give each row of a list its own.
domain::ManagedObject Row(std::uint64_t id, std::string kind, std::string key, std::string payload,
                          std::string state = "SYNCED") {
  domain::ManagedObject o;
  o.ID = id;
  // Must come before `kind` is moved from on the next line; afterwards the comparison with
  // "record" would read a moved-from string.
  o.NodeKind = kind == "record" ? "dns" : "proxy";
  o.Kind = std::move(kind);
  o.Key = std::move(key);
  o.Payload = std::move(payload);
  o.State = std::move(state);
  return o;
}

// One node state and one list of rows cover the proxy kinds together. Rows 1, 7 and 16 match, row
// 6 is left out for its state, and the others each get a reason.
TEST(DriftProxy, ReasonsPerKind) {
  // A strict mock fails on a call without an expectation, and `WillOnce` asks for exactly one
  // call. The test therefore also pins that each list is read once, however many rows need it.
  StrictMock<drivers::MockProxyDriver> m;
  using Routes = std::vector<drivers::Route>;
  // Row 1 matches, row 2 finds its host on another backend, and row 3 finds no entry, which gives
  // a different message from a wrong backend.
  EXPECT_CALL(m, Routes(_)).WillOnce(Return(Routes{{"a.example", "vyr_host_a"}, {"b.example", "vyr_host_x"}}));
  // No backend exists on the node, so row 4 is missing. Route row 1 still gets no reason: a route
  // is compared by its map entry, not by whether its target exists.
  EXPECT_CALL(m, Backends(_)).WillOnce(Return(std::vector<drivers::Backend>{}));
  // Row 5 wants serial 0A and the node has 0B under the same file name, so presence alone does not
  // count as a match.
  EXPECT_CALL(m, Certificates(_)).WillOnce(Return(std::vector<drivers::CertificateInfo>{{"vyr_c.pem", "0B"}}));
  // One file listing answers for two kinds: the pinned CA of row 7 is in it, the error page of row
  // 8 is not.
  EXPECT_CALL(m, GeneralFiles(_)).WillOnce(Return(std::vector<std::string>{"vyr_pin_a.pem"}));
  // The network of row 9 is present but belongs to "lab" instead of "office"; the network of row
  // 10 is absent. The two situations have separate messages.
  EXPECT_CALL(m, MapEntries(_, SV("vyr_ipgroups.map"))).WillOnce(Return(Routes{{"10.0.0.0/8", "lab"}}));
  EXPECT_CALL(m, MapEntries(_, SV("vyr_auth.map"))).WillOnce(Return(Routes{}));
  // For an error route, an absent entry is reported as a difference with an empty actual value,
  // unlike the missing message of a host route.
  EXPECT_CALL(m, MapEntries(_, SV("vyr_errors.map"))).WillOnce(Return(Routes{}));
  // Row 11 has limit 50 and flags "f", which are encoded as "50//f" and compared with the entry as
  // text, here "9//f".
  EXPECT_CALL(m, MapEntries(_, SV("vyr_ratelimits.map"))).WillOnce(Return(Routes{{"a.example", "9//f"}}));
  // Port 8443 differs in ALPN alone, 9001 matches, and 9000 is absent. Port 9002 lacks both TLS
  // and the certificate path, and the reason names ssl, the first of the two.
  EXPECT_CALL(m, Binds(_, SV("vyr_in")))
      .WillOnce(Return(std::vector<drivers::Bind>{{"vyr_bind_8443", 8443, "", true, "/etc/haproxy/certs/", "http/1.1"},
                                                  {"vyr_bind_9001", 9001, "", false, "", ""},
                                                  {"vyr_bind_9002", 9002, "", false, "", ""}}));

  // Row 2 is already in DRIFT and is still compared, so a known drift can be renewed or resolved.
  // Row 6 is PENDING: its file is not on the node either, yet no reason may appear for it.
  const std::vector<domain::ManagedObject> rows = {
      Row(1, "route", "a.example", R"({"host":"a.example","backend":"vyr_host_a"})"),
      Row(2, "route", "b.example", R"({"host":"b.example","backend":"vyr_host_b"})", "DRIFT"),
      Row(3, "route", "c.example", R"({"host":"c.example","backend":"vyr_host_c"})"),
      Row(4, "backend", "vyr_host_a", R"({"name":"vyr_host_a"})"),
      Row(5, "cert", "vyr_c.pem", R"({"name":"vyr_c.pem","certificate_id":1,"serial_number":"0A"})"),
      Row(6, "cert", "vyr_d.pem", R"({"name":"vyr_d.pem","certificate_id":2})", "PENDING"),  // does not take part
      Row(7, "pinned_ca", "vyr_pin_a.pem", R"({"name":"vyr_pin_a.pem"})"),
      Row(8, "error_page", "vyr_err_1_x.http", R"({"name":"vyr_err_1_x.http"})"),
      Row(9, "ipgroup", "office", R"({"name":"office","cidrs":["10.0.0.0/8"]})"),
      Row(10, "ipgroup", "guests", R"({"name":"guests","cidrs":["192.0.2.0/24"]})"),
      Row(11, "ratelimit", "a.example", R"({"host":"a.example","limit":50,"flags":"f"})"),
      Row(12, "error_route", "1:not_found", R"({"key":"1:not_found","backend":"vyr_err_1_not_found"})"),
      Row(13, "bind", "8443",
          R"({"port":8443,"ssl":true,"ssl_certificate":"/etc/haproxy/certs/","alpn":"h2,http/1.1"})"),
      Row(14, "route", "d.example", "unreadable"),
      Row(15, "bind", "9000", R"({"port":9000})"),  // removed on the node
      Row(16, "bind", "9001", R"({"port":9001})"),
      Row(17, "bind", "9002", R"({"port":9002,"ssl":true,"ssl_certificate":"/etc/haproxy/certs/"})"),
  };
  auto reasons = DriftProxy(Ctx(), m, rows);
  ASSERT_TRUE(reasons.ok()) << reasons.error().text();
  const DriftReasons want = {
      {2, R"({"key":"drift.route_differs","params":{"actual":"vyr_host_x","desired":"vyr_host_b"}})"},
      {3, R"({"key":"drift.route_missing"})"},
      {4, R"({"key":"drift.backend_missing"})"},
      {5, R"({"key":"drift.cert_serial"})"},
      {8, R"({"key":"drift.error_page_missing"})"},
      {9, R"({"key":"drift.ipgroup_network_group","params":{"actual":"lab","cidr":"10.0.0.0/8","desired":"office"}})"},
      {10, R"({"key":"drift.ipgroup_network_missing","params":{"cidr":"192.0.2.0/24"}})"},
      {11, R"({"key":"drift.rules_differ","params":{"actual":"9//f","desired":"50//f"}})"},
      {12, R"({"key":"drift.route_differs","params":{"actual":"","desired":"vyr_err_1_not_found"}})"},
      {13, R"({"key":"drift.value_differs","params":{"actual":"http/1.1","desired":"h2,http/1.1","field":"alpn"}})"},
      {15, R"({"key":"drift.bind_missing","params":{"port":9000}})"},
      {17, R"({"key":"drift.value_differs","params":{"actual":false,"desired":true,"field":"ssl"}})"},
  };
  // The extra one is row 14, checked separately below. The exact size also proves that the
  // matching rows and the PENDING row got no reason.
  ASSERT_EQ(reasons->size(), want.size() + 1);
  for (const auto& [id, reason] : want) EXPECT_EQ(reasons->at(id), reason) << id;
  // A payload that cannot be decoded becomes the reason of its own row and does not fail the whole
  // check. Only the beginning is matched because the decoder's text follows it.
  EXPECT_THAT(reasons->at(14), HasSubstr("desired state of route/d.example is unreadable: "));
}

// With nothing but route rows, the strict mocks allow the route and backend reads and no others,
// such as certificates, files or binds.
TEST(DriftProxy, AsksOnlyForWhatTheRowsNeed) {
  StrictMock<drivers::MockProxyDriver> m;
  EXPECT_CALL(m, Routes(_)).WillOnce(Return(std::vector<drivers::Route>{}));
  // A failed read ends the check with the driver's error. Without that, an unreachable list would
  // look like an empty one and its rows like missing objects.
  EXPECT_CALL(m, Backends(_)).WillOnce(Return(errs::Result<std::vector<drivers::Backend>>(errs::New("refused"))));
  auto r = DriftProxy(Ctx(), m, {Row(1, "route", "a", "{}")});
  EXPECT_EQ(r.error().text(), "refused");

  // The same two reads succeed here. The route matches, so the result is an empty map, which means
  // no drift and is distinct from an error.
  StrictMock<drivers::MockProxyDriver> quiet;
  EXPECT_CALL(quiet, Routes(_)).WillOnce(Return(std::vector<drivers::Route>{{"a", "b"}}));
  EXPECT_CALL(quiet, Backends(_)).WillOnce(Return(std::vector<drivers::Backend>{}));
  EXPECT_TRUE(DriftProxy(Ctx(), quiet, {Row(1, "route", "a", R"({"host":"a","backend":"b"})")})->empty());
}

// Runs payloads against one fixed set of node records. The probe is part of the input because it
// decides whether a TTL difference counts.
TEST(DriftDNS, MissingValuesAndTTLs) {
  const drivers::DNSInfo routeros{"7", true, 0, true, {"A"}};
  const drivers::DNSInfo adguard{"v", false, 10, false, {"A"}};
  const std::vector<drivers::Record> node = {
      {"1", "shop.example", "A", "10.0.0.1", 60, "#VYR"},
      {"2", "shop.example", "A", "10.0.0.9", 60, ""},  // extra value: no drift
      {"3", "shop.example", "AAAA", "10.0.0.2", 300, "#VYR"},
  };
  // Wants 300 s where the node has 60 s. With the first probe that is drift, with the second the
  // same difference is ignored.
  const std::string p1 = R"({"name":"shop.example","type":"A","values":["10.0.0.1"],"ttl_seconds":300})";
  const std::string p2 = R"({"name":"shop.example","type":"A","values":["10.0.0.1","10.0.0.2"],"ttl_seconds":0})";
  struct Case {
    std::string payload;
    drivers::DNSInfo probe;
    std::string want;
  };
  for (const Case& c :
       {Case{p1, routeros,
             R"({"key":"drift.value_differs","params":{"actual":"60 s","desired":"300 s","field":"TTL"}})"},
        Case{p1, adguard, ""},
        Case{p2, routeros, R"({"key":"drift.record_value_missing","params":{"value":"10.0.0.2"}})"}}) {
    StrictMock<drivers::MockDNSDriver> m;
    EXPECT_CALL(m, Records(_)).WillOnce(Return(node));
    auto reasons = DriftDNS(Ctx(), m, {Row(1, "record", "shop.example/A", c.payload)}, c.probe);
    ASSERT_TRUE(reasons.ok());
    // A row without drift has no entry in the map, and `at` would throw for it, so absence is
    // turned into the empty string first.
    EXPECT_EQ(reasons->count(1) ? reasons->at(1) : "", c.want) << c.payload;
  }
}

// The node's spelling of a name and its switched-off entries: a record is there when an entry
// of its name in any letter case holds the value and answers.
TEST(DriftDNS, NamesIgnoreCaseAndDisabledEntriesAreMissing) {
  const drivers::DNSInfo adguard{"v", false, 10, false, {"A"}};
  const std::string payload = R"({"name":"app.example.com","type":"A","values":["10.0.0.1"],"ttl_seconds":0})";
  // The entries vary in name and switch alone; type, value and TTL stay the same, so a changed
  // result can come from nothing else.
  auto entry = [](std::string name, bool disabled) {
    drivers::Record r{"1", std::move(name), "A", "10.0.0.1", 0, ""};
    r.Disabled = disabled;
    return r;
  };
  // A switched-off entry and no entry at all share this reason, since neither answers with the
  // value.
  const std::string missing = R"({"key":"drift.record_value_missing","params":{"value":"10.0.0.1"}})";
  struct Case {
    const char* what;
    std::vector<drivers::Record> node;
    std::string want;
  };
  for (const Case& c :
       {Case{"other letter case", {entry("App.Example.com", false)}, ""},
        Case{"switched off", {entry("app.example.com", true)}, missing},
        Case{"one copy off, one on", {entry("app.example.com", true), entry("APP.example.com", false)}, ""},
        Case{"no entry", {}, missing}}) {
    StrictMock<drivers::MockDNSDriver> m;
    EXPECT_CALL(m, Records(_)).WillOnce(Return(c.node));
    auto reasons = DriftDNS(Ctx(), m, {Row(1, "record", "app.example.com/A", payload)}, adguard);
    ASSERT_TRUE(reasons.ok());
    EXPECT_EQ(reasons->count(1) ? reasons->at(1) : "", c.want) << c.what;
  }
}

// GoogleTest builds a new fixture for each test, so each starts with an empty database and no log
// lines. `log` is declared last because its sink writes to `mu` and `lines`, which must be
// constructed earlier and destroyed later.
struct PersistDriftTest : ::testing::Test {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::ManagedObjectRepository> objects = repos::NewManagedObjectRepository(db);
  std::mutex mu;
  std::vector<std::string> lines;
  NodeLogger log{std::make_shared<logging::Logger>(logging::Level::Debug,
                                                   [this](std::string_view l) {
                                                     std::lock_guard<std::mutex> g(mu);
                                                     lines.emplace_back(l);
                                                   }),
                 {{"node", "edge"}, {"kind", "proxy"}}};

  // Stores a route row and brings it into the wanted state. This takes two steps because an upsert
  // leaves a new payload PENDING; the id that `SetState` needs comes from the upsert. The row is
  // read back, so the caller holds it as a planning run would see it.
  domain::ManagedObject Stored(const std::string& key, const std::string& state, const std::string& lastError = "") {
    domain::ManagedObject o;
    o.NodeKind = "proxy";
    o.NodeID = 1;
    o.Kind = "route";
    o.Key = key;
    o.Payload = "{}";
    EXPECT_OK(objects->Upsert(o));
    EXPECT_OK(objects->SetState(o.ID, state, lastError));
    return *FindRow(key);
  }
  // Reads from the repository on each call, so the assertions see what was stored and not the
  // copies passed to `PersistDrift`.
  std::optional<domain::ManagedObject> FindRow(const std::string& key) {
    auto rows = objects->ForNode("proxy", 1);
    for (auto& r : *rows)
      if (r.Key == key) return r;
    return std::nullopt;
  }
  // Counts lines that contain the text, not occurrences: a line with two matches adds 1.
  std::size_t Count(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(PersistDriftTest, DetectRenewResolveAndLeaveAlone) {
  Stored("synced", "SYNCED");
  Stored("drifted", "DRIFT", "old reason");
  Stored("resolved", "DRIFT", "old reason");
  Stored("conflict", "CONFLICT", "foreign");
  Stored("failed", "FAILED", "boom");
  auto rows = *objects->ForNode("proxy", 1);
  DriftReasons reasons;
  // CONFLICT and FAILED rows get a reason too. Otherwise their unchanged state would prove
  // nothing, as there would have been nothing to write.
  for (const auto& r : rows) {
    if (r.Key != "resolved") reasons[r.ID] = "reason of " + r.Key;
  }
  PersistDrift(*objects, rows, reasons, log);

  EXPECT_EQ(FindRow("synced")->State, "DRIFT");
  EXPECT_EQ(FindRow("synced")->LastError, "reason of synced");
  EXPECT_EQ(FindRow("drifted")->State, "DRIFT");
  EXPECT_EQ(FindRow("drifted")->LastError, "reason of drifted");
  // A DRIFT row without a reason goes back to SYNCED, and its old message must be cleared with it.
  EXPECT_EQ(FindRow("resolved")->State, "SYNCED");
  EXPECT_EQ(FindRow("resolved")->LastError, "");
  EXPECT_EQ(FindRow("conflict")->State, "CONFLICT");
  EXPECT_EQ(FindRow("conflict")->LastError, "foreign");
  EXPECT_EQ(FindRow("failed")->State, "FAILED");
  // One line for the new drift, none for the renewed reason, one for the resolution.
  EXPECT_EQ(Count("msg=\"drift detected\""), 1u);
  EXPECT_EQ(Count("object=route/synced"), 1u);
  EXPECT_EQ(Count("msg=\"drift resolved\" node=edge kind=proxy object=route/resolved"), 1u);
  // Five rows, two lines: the total rules out a line for the renewed reason and for the CONFLICT
  // and FAILED rows.
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(PersistDriftTest, ARowChangedMeanwhileIsNotOverwritten) {
  // `row` becomes the outdated copy: it still says SYNCED with payload "{}" when it is passed to
  // `PersistDrift` below.
  auto row = Stored("route", "SYNCED");
  // The planner revives the row with a new payload between the read and the store.
  domain::ManagedObject replanned = row;
  replanned.Payload = R"({"host":"x"})";
  ASSERT_OK(objects->Upsert(replanned));
  PersistDrift(*objects, {row}, {{row.ID, "reason"}}, log);
  // Had the reason been stored by id alone, DRIFT would replace PENDING here and describe a
  // payload that is no longer the desired one.
  EXPECT_EQ(FindRow("route")->State, "PENDING");
}

// `SetState` accepts the odd name, so such a row can be stored. `PersistDrift` has to log it once
// and write nothing, even though a reason is given.
TEST_F(PersistDriftTest, ARowOfAnUnknownStateIsRefusedAndLeftAlone) {
  auto row = Stored("odd", "SYNCING");
  PersistDrift(*objects, {row}, {{row.ID, "reason"}}, log);
  EXPECT_EQ(FindRow("odd")->State, "SYNCING");
  // The backslashes belong to the expected text: the logger escapes quotes inside a quoted value.
  EXPECT_EQ(Count(R"(unknown object state \"SYNCING\")"), 1u);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace vyr::core::reconcile
