// The answers of the topology and operations endpoints: node tests, failback, maintenance,
// clean-up, sync retry and approve, the event list, the DNS-record view, and the views that
// must never show a secret.

#include "internal/api/controllers/sync_controller.hpp"
#include "internal/api/ops_test_support.hpp"
#include "internal/errs/errs_test_support.hpp"
#include "internal/i18n/error.hpp"

namespace vyr::api::testing {
namespace {

using services::testing::DNSRecord;

// A create that leaves the failover fields out gets them filled in: mode active_active, threshold
// 30, grace period 300. A threshold of 2 is outside the accepted range and answers 422 with the
// key of the broken rule.
TEST_F(OpsAPITest, SiteCreateFillsTheFailoverDefaultsAndKeepsTheSiteOnRefusal) {
  Reply created = as("admin", "POST", "/api/v1/sites", R"({"name":"Berlin"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.doc["failover_mode"], "active_active");
  EXPECT_EQ(created.doc["failover_threshold_seconds"], 30);
  EXPECT_EQ(created.doc["grace_period_seconds"], 300);

  Reply refused = as("admin", "POST", "/api/v1/sites", R"({"name":"Hamburg","failover_threshold_seconds":2})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.key(), "errors.site.threshold_range");
  Reply list = as("viewer", "GET", "/api/v1/sites");
  // Fatal on purpose, because the checks below index element 1 and must not run on a shorter list.
  ASSERT_EQ(list.doc.size(), 2u);  // the refused site stays stored with the service's defaults
  EXPECT_EQ(list.doc[1]["name"], "Hamburg");
  EXPECT_EQ(list.doc[1]["proxy_node_count"], 0);

  const auto id = created.doc["id"].get<std::uint64_t>();
  // A threshold of 0 means "use the default" and comes back as 30, unlike the 2 above, which is
  // refused. The mode in the same body is still taken over, so only the zero is replaced.
  Reply updated = as("admin", "PUT", "/api/v1/sites/" + std::to_string(id),
                     R"({"name":"Berlin","failover_threshold_seconds":0,"failover_mode":"active_passive"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.doc["failover_threshold_seconds"], 30);
  EXPECT_EQ(updated.doc["failover_mode"], "active_passive");
}

// The address decides how each probe ends: up.test connects and down.test fails. A good probe
// answers the node itself, a failed one answers 502 with the error and the node side by side.
TEST_F(OpsAPITest, NodeTestAnswersTheNodeOr502) {
  const auto berlin = site("Berlin");
  const auto up = proxyNode("edge-up", berlin, "up.test");
  const auto down = proxyNode("edge-down", berlin, "down.test");

  Reply ok = as("admin", "POST", "/api/v1/proxy-nodes/" + std::to_string(up) + "/test");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.doc["id"], up);
  EXPECT_FALSE(ok.doc.contains("credentials"));

  Reply failed = as("admin", "POST", "/api/v1/proxy-nodes/" + std::to_string(down) + "/test");
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(failed.doc["message"]["key"], "errors.node.probe_failed");
  // The driver's error text travels in the detail parameter, and the error field checked next
  // holds the same text already set into its English sentence. A client can therefore translate by
  // key or show the sentence as it is.
  EXPECT_EQ(failed.doc["message"]["params"]["detail"], "dial tcp 10.9.9.9:5555: connection refused");
  EXPECT_EQ(failed.doc["error"], "Connection test failed: dial tcp 10.9.9.9:5555: connection refused");
  EXPECT_EQ(failed.doc["node"]["id"], down);
  // The node inside the failed answer already carries the new status, so a client need not load it
  // again after the 502.
  EXPECT_EQ(failed.doc["node"]["status"], "UNREACHABLE");

  EXPECT_EQ(as("admin", "POST", "/api/v1/proxy-nodes/999999/test").status, 404);
  EXPECT_EQ(as("admin", "POST", "/api/v1/dns-nodes/999999/test").status, 404);
}

// Both actions must reach the failover service first and then trigger one plan each. Sites 7 and 8
// and node 3 are never created here: the failover double only records its calls, and its fail
// field decides the refusal.
TEST_F(OpsAPITest, FailbackAndMaintenancePlanAfterTheChange) {
  Reply back = as("admin", "POST", "/api/v1/sites/7/failback");
  EXPECT_EQ(back.status, 204);
  EXPECT_EQ(back.body, "");
  Reply on = as("admin", "POST", "/api/v1/proxy-nodes/3/maintenance", R"({"active":true})");
  EXPECT_EQ(on.status, 204);
  EXPECT_EQ(failover->calls, (std::vector<std::string>{"failback 7", "maintenance 3 on"}));
  // One plan for the failback and one for the maintenance change make 2.
  EXPECT_EQ(planner->calls, 2);

  EXPECT_EQ(as("admin", "POST", "/api/v1/proxy-nodes/3/maintenance").status, 400);  // no body
  // Maintenance exists for proxy nodes only, so the same path under dns-nodes falls through to the
  // unknown-endpoint answer.
  EXPECT_EQ(as("admin", "POST", "/api/v1/dns-nodes/3/maintenance", R"({"active":true})").key(),
            "errors.api.unknown_endpoint");

  // The change is stored, but a failing re-plan still answers 500.
  planner->fail = errs::New("database is locked");
  Reply planFailed = as("admin", "POST", "/api/v1/sites/7/failback");
  EXPECT_EQ(planFailed.status, 500);
  EXPECT_EQ(planFailed.key(), "errors.api.internal");
  // The third entry shows that the failback ran before the plan failed. A client that sees this
  // 500 must not take it to mean that nothing changed.
  EXPECT_EQ(failover->calls.size(), 3u);

  // The planner is made to work again first, so the 404 below can come only from the failover
  // service.
  planner->fail = {};
  failover->fail = storage::ErrNotFound();
  EXPECT_EQ(as("admin", "POST", "/api/v1/sites/8/failback").status, 404);
  // The count is 2 from the successful calls plus 1 from the plan that failed. The maintenance
  // call without a body and the one for a DNS node added nothing either.
  EXPECT_EQ(planner->calls, 3);  // no plan after a refused failback
}

// The number of objects left over selects the answer: 0 gives 204, anything above it gives 409
// with that number. An error from the clean-up itself is a third case and answers 422.
TEST_F(OpsAPITest, CleanupAnswers204Or409WithThePendingCount) {
  cleanup->left = 0;
  Reply done = as("admin", "POST", "/api/v1/proxy-nodes/4/cleanup");
  EXPECT_EQ(done.status, 204);

  cleanup->left = 3;
  Reply left = as("admin", "POST", "/api/v1/dns-nodes/5/cleanup");
  EXPECT_EQ(left.status, 409);
  // Compared as text, not as parsed JSON, so the order of the fields and the plural wording for 3
  // are part of what is checked. The count appears in the sentence, in the message parameters and
  // as pending.
  EXPECT_EQ(left.body,
            R"({"error":"3 objects could not be removed from the node yet — they stay queued and are tried again",)"
            R"("message":{"key":"errors.node.cleanup_incomplete","params":{"count":3}},"pending":3})");

  cleanup->left = 1;
  EXPECT_EQ(as("admin", "POST", "/api/v1/proxy-nodes/4/cleanup").doc["pending"], 1);
  // The path picks the kind of node, proxy-nodes giving "proxy" and dns-nodes giving "dns". Node 4
  // appears twice because an incomplete clean-up can simply be asked for again.
  EXPECT_EQ(cleanup->calls, (std::vector<std::string>{"proxy 4", "dns 5", "proxy 4"}));

  // The left count is still 1 at this point, so the 422 also shows that an error takes precedence
  // over the 409 for leftovers.
  cleanup->fail = i18n::Err("errors.node.cleanup_unreachable", "detail", "connection refused");
  EXPECT_EQ(as("admin", "POST", "/api/v1/proxy-nodes/4/cleanup").status, 422);
}

// Retry and approve differ in strictness. Retry answers 204 even for an id that does not exist,
// while approve answers 404 unless the object is in conflict at that moment.
TEST_F(OpsAPITest, SyncRetryApproveAndSummary) {
  auto add = [&](const std::string& key, std::string_view state) {
    core::domain::ManagedObject o;
    o.NodeKind = "proxy";
    o.NodeID = 1;
    o.Kind = "route";
    o.Key = key;
    o.Payload = "{}";
    EXPECT_OK(objects->Upsert(o));
    // Upsert has to come first because it fills in the ID that SetState needs. The text "boom" is
    // stored as the last error so that the list check at the end can show it was cleared.
    EXPECT_OK(objects->SetState(o.ID, state, "boom"));
    return o.ID;
  };
  const auto failed = add("f.example", core::domain::kStateFailed);
  const auto conflict = add("c.example", core::domain::kStateConflict);
  const auto synced = add("s.example", core::domain::kStateSynced);

  EXPECT_EQ(as("manager", "POST", "/api/v1/sync/999999/retry").status, 204);
  EXPECT_EQ(as("manager", "POST", "/api/v1/sync/" + std::to_string(failed) + "/retry").status, 204);
  // A synced object has nothing to approve, so it is answered like a missing one.
  EXPECT_EQ(as("manager", "POST", "/api/v1/sync/" + std::to_string(synced) + "/approve").status, 404);
  EXPECT_EQ(as("manager", "POST", "/api/v1/sync/" + std::to_string(conflict) + "/approve").status, 204);
  // The first approve moved the object out of the conflict state, so the same request now finds
  // nothing to approve.
  EXPECT_EQ(as("manager", "POST", "/api/v1/sync/" + std::to_string(conflict) + "/approve").status, 404);

  Reply summary = as("viewer", "GET", "/api/v1/sync/summary");
  // The failed object was retried and the conflict approved, so both count as pending: 2 pending,
  // 1 synced and zero for the rest. The 204 for id 999999 added no object.
  EXPECT_EQ(summary.body, R"({"pending":2,"errors":0,"drift":0,"conflicts":0,"synced":1})");
  Reply list = as("viewer", "GET", "/api/v1/sync");
  ASSERT_EQ(list.doc.size(), 3u) << list.body;
  // Pending objects sort before synced ones, so element 0 is one of the two that were retried or
  // approved. Its "boom" is gone, and its node name is empty because this test creates no node
  // with id 1.
  EXPECT_EQ(list.doc[0]["state"], "PENDING");
  EXPECT_EQ(list.doc[0]["last_error"], "");
  EXPECT_EQ(list.doc[0]["node_name"], "");
}

// The list narrows by node, state and kind; the Sites column's states come per host and site;
// listings in flight are bounded, and the one beyond is told when to come back.
TEST_F(OpsAPITest, SyncListFiltersHostSitesAndListingsInFlight) {
  auto add = [&](const std::string& nodeKind, std::uint64_t node, const std::string& kind, const std::string& key,
                 std::string_view state, std::uint64_t source) {
    core::domain::ManagedObject o;
    o.NodeKind = nodeKind;
    o.NodeID = node;
    o.Kind = kind;
    o.Key = key;
    o.Payload = "{}";
    o.SourceKind = kind == "ipgroup" ? "ipgroup" : "proxy_host";  // the group's own, not a host's
    o.SourceID = source;
    EXPECT_OK(objects->Upsert(o));
    EXPECT_OK(objects->SetState(o.ID, state, ""));
  };
  add("proxy", 1, "route", "a.example", core::domain::kStateFailed, 5);
  add("proxy", 2, "route", "b.example", core::domain::kStateSynced, 6);
  add("dns", 1, "record", "b.example/A", core::domain::kStateSynced, 6);
  // This object shares source id 6 with host b.example but has another source kind. Its failure
  // must not be counted against host 6 in the per-host states below.
  add("proxy", 2, "ipgroup", "office", core::domain::kStateFailed, 6);

  struct Case {
    std::string query;
    std::vector<std::string> keys;
  };
  // Failed objects come before synced ones. Within the synced ones the DNS record precedes the
  // proxy route although "b.example" is the shorter key, so the key alone does not settle the
  // order. A state nobody uses gives an empty list with 200, not an error.
  for (const auto& c : std::vector<Case>{{"", {"a.example", "office", "b.example/A", "b.example"}},
                                         {"?state=SYNCED", {"b.example/A", "b.example"}},
                                         {"?node_kind=proxy&node_id=2", {"office", "b.example"}},
                                         {"?kind=record", {"b.example/A"}},
                                         {"?state=NOPE", {}}}) {
    Reply r = as("viewer", "GET", "/api/v1/sync" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    std::vector<std::string> keys;
    for (const auto& o : r.doc) keys.push_back(o["key"]);
    EXPECT_EQ(keys, c.keys) << c.query;
  }
  // A node id that is not a number is refused, whereas the unknown state name above merely matches
  // nothing.
  EXPECT_EQ(as("viewer", "GET", "/api/v1/sync?node_id=x").status, 400);

  Reply hosts = as("viewer", "GET", "/api/v1/sync/hosts");
  ASSERT_EQ(hosts.status, 200);
  // Host 5 has a failed route and shows error. Host 6 has a synced route and a synced record and
  // shows synced, since the failed IP group with the same source id is left out. The site is empty
  // because the test creates no nodes.
  EXPECT_EQ(hosts.body, R"([{"host_id":5,"site":"","state":"error"},{"host_id":6,"site":"","state":"synced"}])");

  // While this is set, finished answers are kept in held, and a listing counts as in flight for as
  // long as its answer is kept. That lets a sequence of calls stand in for several slow clients.
  holdAnswers = true;
  EXPECT_EQ(as("viewer", "GET", "/api/v1/sync").status, 200);
  // One user holds one listing: the second place stays for someone else.
  Reply mine = as("viewer", "GET", "/api/v1/sync");
  EXPECT_EQ(mine.status, 503);
  EXPECT_NE(mine.body.find("errors.api.busy"), std::string::npos) << mine.body;
  // The viewer's refused request took no place, so one of the two is still free and goes to this
  // second user.
  EXPECT_EQ(as("key", "GET", "/api/v1/sync").status, 200);
  // The manager holds no listing, so this refusal comes from the total of two being reached, not
  // from the limit per user that stopped the viewer.
  Reply busy = as("manager", "GET", "/api/v1/sync");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find("errors.api.busy"), std::string::npos) << busy.body;
  // The last held answer is the manager's refusal. No other listing may be requested between that
  // call and this line, or the header of a different answer would be checked.
  EXPECT_EQ(held.back().header("Retry-After"), "2");
  EXPECT_EQ(as("viewer", "GET", "/api/v1/sync/summary").status, 200);  // other reads go on
  // Dropping the kept answers ends their listings and gives the places back. The viewer, refused
  // before, is served again below.
  held.clear();
  holdAnswers = false;
  EXPECT_EQ(as("viewer", "GET", "/api/v1/sync").status, 200);
}

// A listing ends, cut off, once its time is up, however slowly its client reads; within its
// time the whole list goes out.
TEST_F(OpsAPITest, SyncListingEndsAtItsDeadline) {
  // With about 400 bytes of padding each, 300 objects make over 120,000 bytes of payload. That is
  // enough for the listing to leave in more than one piece, which the piece count below relies on.
  // The keys differ by index, so every Upsert adds a row.
  for (int i = 0; i < 300; ++i) {
    core::domain::ManagedObject o;
    o.NodeKind = "proxy";
    o.NodeID = 1;
    o.Kind = "route";
    o.Key = "h" + std::to_string(i) + ".example";
    o.Payload = "{\"pad\":\"" + std::string(400, 'p') + "\"}";
    ASSERT_OK(objects->Upsert(o));
  }
  Deps deps = MakeDeps();
  // Sixty seconds is ample for the whole list. Zero seconds is already over when the stream
  // starts, so the cut-off is tested without waiting.
  for (const auto& [deadline, whole] : {std::pair{std::chrono::seconds(60), true}, {std::chrono::seconds(0), false}}) {
    // The controller is built here instead of being reached through the fixture's requests,
    // because the deadline has to differ in each round.
    controllers::SyncController sync(deps.Sync,
                                     controllers::SyncListingLimits{2, 1, std::chrono::seconds(2), deadline});
    Request req;
    req.method = "GET";
    req.setTarget("/api/v1/sync");
    Response resp;
    Context c(req, resp);
    ASSERT_OK(sync.List(c));
    // List only prepares the answer; the body is produced when stream is called. Without this
    // check an unset stream would be called below.
    ASSERT_TRUE(resp.stream);
    std::size_t pieces = 0;
    // The receiver counts each piece and always accepts it, since the count is above zero after
    // the increment. A false result can therefore come only from the listing ending itself, not
    // from a client that stopped reading.
    const bool finished = resp.stream([&](std::string_view) { return ++pieces > 0; });
    EXPECT_EQ(finished, whole) << deadline.count();
    // With the deadline passed, at most one piece may go out; with time left there must be
    // several.
    EXPECT_EQ(pieces > 1, whole) << pieces << " pieces";
  }
}

// The payload is stored with the token in it, and the view masks it on the way out. The entry
// keeps the group name before the colon, so "office:" stays and the rest becomes three stars.
TEST_F(OpsAPITest, SyncViewNeverShowsBasicAuthTokens) {
  core::domain::ManagedObject o;
  o.NodeKind = "proxy";
  o.NodeID = 1;
  o.Kind = "ipgroup";
  o.Key = "office";
  // "alice:s3cret"
  o.Payload = R"({"name":"office","cidrs":null,"auth_tokens":["office:YWxpY2U6czNjcmV0"]})";
  ASSERT_OK(objects->Upsert(o));
  Reply list = as("viewer", "GET", "/api/v1/sync");
  ASSERT_EQ(list.status, 200);
  // The whole body is searched, not just the payload, so a token showing up in any other field
  // would fail the test too.
  EXPECT_EQ(list.body.find("YWxpY2U6czNjcmV0"), std::string::npos) << list.body;
  // The payload is a string holding JSON and is compared as text. Masking must leave everything
  // else as stored, including the null for cidrs and the order of the fields.
  EXPECT_EQ(list.doc[0]["payload"], R"({"name":"office","cidrs":null,"auth_tokens":["office:***"]})");
}

// Pending means not yet confirmed. One confirmed and one open event are stored at the same site,
// so each filter has something to keep and something to leave out.
TEST_F(OpsAPITest, EventsWithAndWithoutThePendingFilter) {
  const auto berlin = site("Berlin");
  auto add = [&](std::string type, bool confirmed) {
    core::domain::Event e;
    e.Type = std::move(type);
    e.SiteID = berlin;
    e.Message = R"({"key":"events.failover.site_down","params":{"site":"Berlin"}})";
    e.Confirmed = confirmed;
    EXPECT_OK(events->Create(e));
    return e.ID;
  };
  add("site_down", true);
  const auto open = add("failover_switch", false);

  EXPECT_EQ(as("viewer", "GET", "/api/v1/events").doc.size(), 2u);
  Reply pending = as("viewer", "GET", "/api/v1/events?pending=1");
  ASSERT_EQ(pending.doc.size(), 1u);
  EXPECT_EQ(pending.doc[0]["id"], open);
  EXPECT_EQ(pending.doc[0]["site_name"], "Berlin");
  EXPECT_EQ(as("viewer", "GET", "/api/v1/events?pending=true").doc.size(), 2u);  // only "1" filters
  EXPECT_EQ(as("viewer", "GET", "/api/v1/events?type=site_down").doc.size(), 1u);
  // The next id after Berlin's belongs to no site. Filtering by it gives an empty list, while a
  // value that is not a number is a 400 naming the parameter.
  EXPECT_EQ(as("viewer", "GET", "/api/v1/events?site_id=" + std::to_string(berlin + 1)).doc.size(), 0u);
  Reply bad = as("viewer", "GET", "/api/v1/events?site_id=x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.doc["message"], json::parse(R"({"key":"errors.api.invalid_param","params":{"param":"site_id"}})"));

  EXPECT_EQ(as("manager", "POST", "/api/v1/events/" + std::to_string(open) + "/confirm").status, 204);
  // Confirming takes the event out of the pending list, which held only this one.
  EXPECT_EQ(as("viewer", "GET", "/api/v1/events?pending=1").doc.size(), 0u);
  EXPECT_EQ(as("manager", "POST", "/api/v1/events/999999/confirm").status, 404);
}

// One resolver that cannot be reached must not spoil the view: the answer stays 200, with the
// records of the others in one list and the failed node in a second.
TEST_F(OpsAPITest, DNSRecordViewListsReachableRecordsAndUnreachableNodes) {
  const auto berlin = site("Berlin");
  const auto up = dnsNode("resolver-a", berlin, "dns-up.test");
  const auto down = dnsNode("resolver-b", berlin, "dns-down.test");
  dnsNodes["http://dns-up.test"].info = drivers::DNSInfo{"v0.107", false, 300, false, {"A", "AAAA"}};
  dnsNodes["http://dns-up.test"].records = std::vector<drivers::Record>{DNSRecord("web.example", "A", "192.0.2.10"),
                                                                        DNSRecord("mail.lan", "A", "10.0.0.25")};
  // The doubles are looked up by address with the scheme in front. Replacing the info with an
  // error makes this node fail when it is asked.
  dnsNodes["http://dns-down.test"].info = errs::New("dial tcp: connection refused");

  Reply r = as("viewer", "GET", "/api/v1/dns-records");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.doc["records"].size(), 2u);
  // The resolver returned web.example first, yet mail.lan leads the answer, so the view sorts the
  // records and does not pass on the resolver's order.
  EXPECT_EQ(r.doc["records"][0],
            json::parse(R"({"node_id":)" + std::to_string(up) +
                        R"(,"node_name":"resolver-a","site_name":"Berlin","name":"mail.lan","type":"A",)"
                        R"("value":"10.0.0.25","ttl_seconds":300,"managed":false,"ttl_effective":false})"));
  ASSERT_EQ(r.doc["errors"].size(), 1u);
  EXPECT_EQ(r.doc["errors"][0],
            json({{"node_id", down}, {"node_name", "resolver-b"}, {"error", "dial tcp: connection refused"}}));
}

TEST_F(OpsAPITest, SystemInfoAndHealthArePublic) {
  Reply info = as("", "GET", "/api/v1/system/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.doc["version"], "0.2.0");
  EXPECT_EQ(info.doc["build"], "38");
  // The uptime changes from run to run, so only its type is checked.
  EXPECT_TRUE(info.doc["uptime_seconds"].is_number_integer());
  EXPECT_EQ(as("", "GET", "/api/v1/health").body, R"({"status":"ok"})");
}

}  // namespace
}  // namespace vyr::api::testing

namespace vyr::api::testing {
namespace {

// A pool or site that a host still uses is refused with 422 and the number of users, and stays in
// place. Once the host lets go of the site, the same delete succeeds.
TEST_F(OpsAPITest, DeletingARecordStillInUseAnswers422) {
  const auto berlin = site("Berlin");
  // The extra pair of braces makes members an array with one object in it. With one pair fewer,
  // the JSON library would build a plain object from the name and value pairs.
  const auto pool = create("/pools", {{"name", "web"},
                                      {"members", {{{"name", "web1"}, {"address", "10.0.0.1"}, {"port", 8080}}}}});
  const auto host = create("/hosts", {{"hostname", "app.example.com"}, {"pool_id", pool}, {"site_ids", {berlin}}});
  ASSERT_NE(host, 0u);

  Reply poolInUse = as("admin", "DELETE", "/api/v1/pools/" + std::to_string(pool));
  EXPECT_EQ(poolInUse.status, 422) << poolInUse.body;
  EXPECT_EQ(poolInUse.doc["message"], json::parse(R"({"key":"errors.pool.in_use","params":{"count":1}})"));

  Reply siteInUse = as("admin", "DELETE", "/api/v1/sites/" + std::to_string(berlin));
  EXPECT_EQ(siteInUse.status, 422) << siteInUse.body;
  // A count of 1 selects the singular sentence, "One service is", where the clean-up test with 3
  // gets the plural. The parameter stays a number in both.
  EXPECT_EQ(siteInUse.body, R"({"error":"One service is still published at this site — take the site off it first",)"
                            R"("message":{"key":"errors.site.in_use","params":{"count":1}}})");
  EXPECT_EQ(as("admin", "GET", "/api/v1/sites/" + std::to_string(berlin)).status, 200);

  // Published everywhere instead, the host no longer holds the site.
  Reply moved = as("admin", "PUT", "/api/v1/hosts/" + std::to_string(host),
                   json({{"hostname", "app.example.com"}, {"pool_id", pool}}).dump());
  // Must hold before the last delete, which would otherwise fail for the old reason and hide that
  // the update was refused.
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(as("admin", "DELETE", "/api/v1/sites/" + std::to_string(berlin)).status, 204);
}

}  // namespace
}  // namespace vyr::api::testing

namespace vyr::api::testing {
namespace {

TEST_F(OpsAPITest, PublishingAnswers) {
  site("Berlin");
  // IP groups never show a password, and keep the stored one when none is sent.
  Reply group = as("admin", "POST", "/api/v1/ip-groups",
                   R"({"name":"office","cidrs":["10.0.0.0/8"],"auth_mode":"and",)"
                   R"("basic_auth_users":[{"username":"alice","password":"s3cret"}]})");
  ASSERT_EQ(group.status, 201) << group.body;
  const auto groupID = group.doc["id"].get<std::uint64_t>();
  EXPECT_EQ(group.body.find("s3cret"), std::string::npos);
  Reply listed = as("viewer", "GET", "/api/v1/ip-groups");
  ASSERT_EQ(listed.doc.size(), 1u);
  // The users come as a string that itself contains JSON, hence the second parse. The user name is
  // shown and the password is an empty string, the same form the update below sends back.
  EXPECT_EQ(json::parse(listed.doc[0]["basic_auth_users"].get<std::string>()),
            json::parse(R"([{"username":"alice","password":""}])"));
  Reply kept = as("admin", "PUT", "/api/v1/ip-groups/" + std::to_string(groupID),
                  R"({"name":"office","cidrs":["10.0.0.0/8"],"auth_mode":"and",)"
                  R"("basic_auth_users":[{"username":"alice","password":""}]})");
  EXPECT_EQ(kept.status, 200) << kept.body;

  // Security profiles that hosts still name are refused, never a storage error.
  Reply profile = as("admin", "POST", "/api/v1/security-profiles", R"({"name":"strict","waf_mode":"Detect"})");
  ASSERT_EQ(profile.status, 201) << profile.body;
  // The mode "Detect" is not refused but stored as "block", so the answer can differ from what was
  // sent.
  EXPECT_EQ(profile.doc["waf_mode"], "block");
  const auto profileID = profile.doc["id"].get<std::uint64_t>();
  // One host names both the profile and the group, which is why each refused delete below reports
  // a count of 1.
  const auto host = create("/hosts", {{"hostname", "app.example.com"},
                                      {"target_address", "10.0.0.1"},
                                      {"target_port", 8080},
                                      {"security_profile_id", profileID},
                                      {"ip_group_id", groupID}});
  ASSERT_NE(host, 0u);
  Reply inUse = as("admin", "DELETE", "/api/v1/security-profiles/" + std::to_string(profileID));
  EXPECT_EQ(inUse.status, 422) << inUse.body;
  EXPECT_EQ(inUse.doc["message"], json::parse(R"({"key":"errors.security_profile.in_use","params":{"count":1}})"));
  Reply groupInUse = as("admin", "DELETE", "/api/v1/ip-groups/" + std::to_string(groupID));
  EXPECT_EQ(groupInUse.status, 422);
  EXPECT_EQ(groupInUse.doc["message"], json::parse(R"({"key":"errors.ipgroup.in_use","params":{"count":1}})"));
  // The host view carries the security profile but never the group's users.
  Reply hostView = as("viewer", "GET", "/api/v1/hosts/" + std::to_string(host));
  EXPECT_EQ(hostView.doc["security_profile"]["name"], "strict");
  EXPECT_EQ(hostView.body.find("alice"), std::string::npos) << hostView.body;

  // Performance profiles: plain records; a missing one is 404.
  Reply perf = as("admin", "POST", "/api/v1/profiles", R"({"name":"fast","timeout_connect_ms":2500,"retries":3})");
  ASSERT_EQ(perf.status, 201) << perf.body;
  EXPECT_EQ(perf.doc["timeout_connect_ms"], 2500);
  EXPECT_EQ(perf.doc["retries"], 3);
  EXPECT_EQ(as("admin", "DELETE", "/api/v1/profiles/999999").status, 404);
  // The dump of a numeric id is just its digits, so it can go straight into the path.
  EXPECT_EQ(as("admin", "DELETE", "/api/v1/profiles/" + perf.doc["id"].dump()).status, 204);

  // An error profile without pages, with no standard profile to copy from.
  EXPECT_EQ(as("admin", "POST", "/api/v1/error-profiles", R"({"name":"custom"})").status, 404);
  // Here a page is given but empty. That is a fault in the input and answers 422, with the case
  // parameter naming the page, whereas the request above fails because there is nothing to copy.
  Reply noPage = as("admin", "POST", "/api/v1/error-profiles", R"({"name":"custom","pages":{"not_found":""}})");
  EXPECT_EQ(noPage.status, 422);
  EXPECT_EQ(noPage.doc["message"]["params"]["case"], "not_found");

  // Statistics without any proxy node, and a fetch without an address.
  Reply stats = as("viewer", "GET", "/api/v1/hosts/metrics");
  EXPECT_EQ(stats.status, 200);
  // With nothing to report the answer is an empty object, so a client can look up hosts by id
  // without a special case.
  EXPECT_EQ(stats.body, "{}");
  Reply fetch = as("admin", "POST", "/api/v1/hosts/fetch-certificate", R"({"target_port":443})");
  EXPECT_EQ(fetch.status, 422);
  EXPECT_EQ(fetch.key(), "errors.host.pin_address_required");
  // Each of the two refused fetches breaks one rule, the first by leaving out the address and this
  // one by port 0, so the key shows which check refused it.
  EXPECT_EQ(
      as("admin", "POST", "/api/v1/hosts/fetch-certificate", R"({"target_address":"a.example","target_port":0})").key(),
      "errors.host.target_port_range");
}

// Proxies report by backend name, the answer is keyed by host id. Pool backends are named after
// the pool, so "Web Pool" becomes vyr_pool_web_pool; a host with its own target and custom port
// 8443 becomes vyr_host_own_example_com_8443.
TEST_F(OpsAPITest, HostStatisticsByBackendName) {
  const auto berlin = site("Berlin");
  proxyNode("edge-1", berlin, "up.test");
  const auto pool = create("/pools", {{"name", "Web Pool"},
                                      {"members", {{{"name", "web1"}, {"address", "10.0.0.1"}, {"port", 8080}}}}});
  const auto a = create("/hosts", {{"hostname", "a.example.com"}, {"pool_id", pool}});
  const auto b = create("/hosts", {{"hostname", "b.example.com"}, {"pool_id", pool}});
  const auto own = create("/hosts", {{"hostname", "own.example.com"},
                                     {"custom_port", 8443},
                                     {"target_address", "10.0.0.2"},
                                     {"target_port", 9000}});
  // No reported backend belongs to this host, so it must be missing from the answer rather than
  // appear with zeros.
  create("/hosts", {{"hostname", "quiet.example.com"}, {"target_address", "10.0.0.3"}, {"target_port", 80}});
  ON_CALL(upProxy, NativeStats)
      .WillByDefault(::testing::Return(std::vector<drivers::BackendStat>{
          {"vyr_pool_web_pool", 12, 10, 1, 0, 40, "UP"}, {"vyr_host_own_example_com_8443", 5, 4, 1, 0, 7, "UP"}}));

  Reply stats = as("viewer", "GET", "/api/v1/hosts/metrics");
  ASSERT_EQ(stats.status, 200) << stats.body;
  // Four hosts exist and two backends are reported. The pool's backend counts for both a and b,
  // the other for own, which makes three entries.
  ASSERT_EQ(stats.doc.size(), 3u) << stats.body;
  EXPECT_EQ(stats.doc[std::to_string(a)], stats.doc[std::to_string(b)]);
  EXPECT_EQ(stats.doc[std::to_string(a)]["requests"], 40);
  EXPECT_EQ(stats.doc[std::to_string(own)]["name"], "vyr_host_own_example_com_8443");
}

}  // namespace
}  // namespace vyr::api::testing

namespace vyr::api::testing {
namespace {

// Sends many host fields in one request and checks that each one comes back, so a field lost
// between body, service and view is noticed. Some values are tidied on the way, and the checks
// name the tidied form.
TEST_F(OpsAPITest, HostBodyReachesTheServiceWhole) {
  const auto berlin = site("Berlin");
  // A second site the host is not published at. Without it, a host wrongly published everywhere
  // would still show exactly one site.
  site("Hamburg");
  Reply created = as("admin", "POST", "/api/v1/hosts",
                     json({{"hostname", " App.Example.COM "},
                           {"aliases", {"www.example.com"}},
                           {"site_ids", {berlin}},
                           {"target_address", "10.0.0.1"},
                           {"target_port", 8080},
                           {"force_https", false},
                           {"waf_enabled", true},
                           {"waf_mode", "log"},
                           {"geoblock_mode", "allow"},
                           {"geocountries", "de, at"},
                           {"timeout_server_ms", 30000},
                           {"http_reuse", "safe"},
                           {"headers", {{{"direction", "request"}, {"name", "X-A"}, {"value", "1"}}}},
                           {"path_rules",
                            {{{"match", "prefix"}, {"path", "/admin"}, {"action", "deny"}, {"status", 403}}}},
                           {"overrides", {{{"site_id", berlin}, {"ipv4", "192.0.2.20"}}}},
                           {"rate_limit_per_10s", 50}})
                         .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const json& h = created.doc;
  // The spaces around the name are cut off and the letters made small. Country codes go the other
  // way, "de, at" becoming "DE, AT".
  EXPECT_EQ(h["hostname"], "app.example.com");
  EXPECT_EQ(h["aliases"], json({"www.example.com"}));
  EXPECT_EQ(h["force_https"], false);
  EXPECT_EQ(h["http2"], true);  // absent: on
  EXPECT_EQ(h["waf_enabled"], true);
  EXPECT_EQ(h["waf_mode"], "log");
  EXPECT_EQ(h["geoblock_mode"], "allow");
  EXPECT_EQ(h["geocountries"], "DE, AT");
  EXPECT_EQ(h["timeout_server_ms"], 30000);
  EXPECT_EQ(h["http_reuse"], "safe");
  EXPECT_EQ(h["headers"][0]["name"], "X-A");
  EXPECT_EQ(h["path_rules"][0]["status"], 403);
  EXPECT_EQ(h["overrides"][0]["ipv4"], "192.0.2.20");
  EXPECT_EQ(h["rate_limit_per_10s"], 50);
  EXPECT_EQ(h["all_sites"], false);
  ASSERT_EQ(h["sites"].size(), 1u);
  EXPECT_EQ(h["sites"][0]["name"], "Berlin");
  // One save triggers exactly one plan, however many fields it sets.
  EXPECT_EQ(planner->calls, 1);

  // A site id of the wrong type fails while the body is read, so the answer is 400 for the body
  // and not a 422 from a rule of the service.
  Reply bad = as("admin", "POST", "/api/v1/hosts", R"({"hostname":"b.example.com","site_ids":["x"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.key(), "errors.api.invalid_body");
}

}  // namespace
}  // namespace vyr::api::testing

namespace vyr::api::testing {
namespace {

// A save names the version its form loaded: one made against an older version is refused and
// leaves the other operator's change in place; a save that names none changes as before.
TEST_F(OpsAPITest, ASaveAgainstAnOlderVersionIsRefusedAndKeepsTheNewerChange) {
  // Each case runs the same story against one collection: both operators load the record, B saves,
  // then A tries to save with the version loaded before B's change.
  struct Case {
    std::string path;    // the collection
    json created;        // the record as made
    std::string field;   // a field both saves set
    json first, second;  // what operator B stores, what operator A then tries to store
  };
  const std::vector<Case> cases = {
      {"/sites", {{"name", "Hamburg"}}, "description", "by B", "by A"},
      {"/pools",
       {{"name", "api"}, {"members", {{{"name", "a1"}, {"address", "10.0.0.2"}, {"port", 80}}}}},
       "description",
       "by B",
       "by A"},
      {"/hosts",
       {{"hostname", "app.example.com"}, {"target_address", "10.0.0.1"}, {"target_port", 8080}},
       "target_port",
       9001,
       9002},
      {"/ip-groups",
       {{"name", "office"}, {"cidrs", {"10.0.0.0/8"}}, {"auth_mode", "ip_only"}},
       "cidrs",
       json::array({"10.1.0.0/16"}),
       json::array({"10.2.0.0/16"})},
      {"/profiles", {{"name", "slow"}}, "retries", 4, 5},
      {"/security-profiles", {{"name", "strict"}}, "geo_countries", "DE", "FR"},
      {"/users",
       {{"username", "carol"},
        {"password", "long-enough-1"},
        {"email", "c@example.com"},
        {"roles", {"viewer"}},
        {"active", true}},
       "email",
       "b@example.com",
       "a@example.com"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::uint64_t id = create(tc.path, tc.created);
    ASSERT_NE(id, 0u);
    const std::string record = "/api/v1" + tc.path + "/" + std::to_string(id);
    // Reads the record again on each call, so the checks see what is stored and not what an
    // earlier answer claimed.
    auto stored = [&] { return as("admin", "GET", record).doc; };
    json loaded = stored();  // what both operators' forms hold
    ASSERT_TRUE(loaded.contains("updated_at")) << loaded.dump();
    json body = tc.created;
    // The update of a user is sent without the password and the user name; both serve only to
    // create the account.
    if (tc.path == "/users") body.erase("password"), body.erase("username");
    if (tc.path == "/pools") body["members"] = tc.created["members"];

    json b = body;
    b[tc.field] = tc.first;
    b["updated_at"] = loaded["updated_at"];
    Reply first = as("admin", "PUT", record, b.dump());
    ASSERT_EQ(first.status, 200) << first.body;
    // The stamp is the version, so every save has to move it. Create and save follow each other at
    // once here, and if the stamp stayed the same, A's outdated save would pass as current.
    EXPECT_NE(first.doc["updated_at"], loaded["updated_at"]);

    json a = body;
    a[tc.field] = tc.second;
    // Still the stamp from before B's save, which is what makes this request outdated.
    a["updated_at"] = loaded["updated_at"];
    Reply refused = as("admin", "PUT", record, a.dump());
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.key(), "errors.api.changed_meanwhile");
    json kept = stored();
    // Compared with the answer to B's save and not with the value sent, so a service that tidies
    // the value does not upset the check.
    EXPECT_EQ(kept[tc.field], first.doc[tc.field]) << "the refused save changed the record";
    EXPECT_EQ(kept["updated_at"], first.doc["updated_at"]);

    // A version that cannot be read is a 400, not a 409: it says nothing about whether the record
    // changed.
    a["updated_at"] = "yesterday";
    EXPECT_EQ(as("admin", "PUT", record, a.dump()).status, 400);

    // Reloaded, the save goes through; without a version it goes through as before.
    a["updated_at"] = kept["updated_at"];
    EXPECT_EQ(as("admin", "PUT", record, a.dump()).status, 200);
    a.erase("updated_at");
    a[tc.field] = tc.first;
    EXPECT_EQ(as("admin", "PUT", record, a.dump()).status, 200);
  }
}

}  // namespace
}  // namespace vyr::api::testing

namespace vyr::api::testing {
namespace {

// The listing's page and its unsynced filter as the console asks for them; bad numbers are 400.
TEST_F(OpsAPITest, SyncListingGivesOnePageOfTheUnsyncedObjects) {
  // Two objects are synced and four are not, and they are listed out of state order, so both the
  // filter and the sorting have an effect.
  const std::pair<const char*, std::string_view> rows[] = {
      {"a.example", core::domain::kStateSynced},  {"b.example", core::domain::kStatePending},
      {"c.example", core::domain::kStateFailed},  {"d.example", core::domain::kStateSynced},
      {"e.example", core::domain::kStatePending}, {"f.example", core::domain::kStateConflict},
  };
  for (const auto& [key, state] : rows) {
    core::domain::ManagedObject o;
    o.NodeKind = "proxy";
    o.NodeID = 1;
    o.Kind = "route";
    o.Key = key;
    o.Payload = "{}";
    ASSERT_OK(objects->Upsert(o));
    // Upsert leaves a new object pending, so only the other states have to be set.
    if (state != core::domain::kStatePending) {
      ASSERT_OK(objects->SetState(o.ID, state, ""));
    }
  }
  // The status check is not fatal because the test library allows fatal checks only in functions
  // that return nothing, and this one returns the keys.
  auto keys = [&](const std::string& query) {
    Reply r = as("viewer", "GET", "/api/v1/sync" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    std::vector<std::string> out;
    for (const auto& o : r.doc) out.push_back(o["key"].get<std::string>());
    return out;
  };
  // The repository's order: by state, then key.
  EXPECT_EQ(keys("?unsynced=1"), (std::vector<std::string>{"f.example", "c.example", "b.example", "e.example"}));
  // The filter applies before the page is cut: from f, c, b, e, skipping one and taking two leaves
  // c and b.
  EXPECT_EQ(keys("?unsynced=1&offset=1&limit=2"), (std::vector<std::string>{"c.example", "b.example"}));
  // Four objects match, so offset 4 starts just past the last one and gives an empty page with
  // 200.
  EXPECT_EQ(keys("?unsynced=1&offset=4&limit=2"), std::vector<std::string>{});
  // Without the filter the offset counts over all six, f, c, b, e, a, d, so the two synced objects
  // are left. A limit beyond the end is no error.
  EXPECT_EQ(keys("?offset=4&limit=50"), (std::vector<std::string>{"a.example", "d.example"}));
  EXPECT_EQ(keys("").size(), 6u);
  // A negative number, a word, and a number too large for 32 bits are each refused instead of
  // being cut down to something usable.
  for (const char* bad : {"?limit=-1", "?offset=x", "?limit=99999999999"}) {
    Reply r = as("viewer", "GET", std::string("/api/v1/sync") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.key(), "errors.api.invalid_param") << bad;
  }
}

// The console's page leaves every payload out and is otherwise the same list, whether it is
// streamed (no limit or a large one) or answered whole; any other value keeps the payloads.
TEST_F(OpsAPITest, SyncListingLeavesPayloadsOutWhenAsked) {
  for (const char* key : {"a.example", "b.example"}) {
    core::domain::ManagedObject o;
    o.NodeKind = "proxy";
    o.NodeID = 1;
    o.Kind = "route";
    o.Key = key;
    o.Payload = R"({"backend":"vyr_host_a_example"})";
    ASSERT_OK(objects->Upsert(o));
  }
  // Each prefix ends so that payload=0 can be added directly. The limits 2 and 600 both cover the
  // two stored objects, so all three queries must give the same list.
  for (const std::string query : {"?", "?limit=2&", "?limit=600&"}) {
    SCOPED_TRACE(query);
    Reply full = as("viewer", "GET", "/api/v1/sync" + query);
    Reply bare = as("viewer", "GET", "/api/v1/sync" + query + "payload=0");
    ASSERT_EQ(full.status, 200) << full.body;
    ASSERT_EQ(bare.status, 200) << bare.body;
    ASSERT_EQ(full.doc.size(), 2u);
    ASSERT_EQ(bare.doc.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(full.doc[i]["payload"], R"({"backend":"vyr_host_a_example"})");
      EXPECT_FALSE(bare.doc[i].contains("payload"));
      // Removing the payload from the full row gives what the bare row must equal, so a field that
      // is lost or changed along with the payload fails the test.
      auto stripped = full.doc[i];
      stripped.erase("payload");
      EXPECT_EQ(bare.doc[i], stripped);
    }
  }
  EXPECT_TRUE(as("viewer", "GET", "/api/v1/sync?payload=1").doc[0].contains("payload"));
}

}  // namespace
}  // namespace vyr::api::testing
