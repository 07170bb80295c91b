/*
 * Runs the sync service against real repositories on an in-memory database, so the queries are
 * tested along with the views. Tests fill the tables through the fixture's helpers, call the
 * service and compare names, JSON text or states. The streamed listing is held against a reference
 * built from `List`, which makes `List` the yardstick for order and bytes. Masking is checked
 * twice: in what the views show, and in the stored rows, which must keep their secrets.
 */
#include "internal/core/services/sync_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "internal/errs/errs_test_support.hpp"

#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace vyr::core::services {
namespace {

namespace repos = storage::repositories;

// Member order matters: the repositories are built from `db`, and `service` keeps references to
// the repositories, so it comes last and is destroyed first. GoogleTest makes a new fixture for
// each test, so no rows carry over.
struct SyncServiceTest : ::testing::Test {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::ManagedObjectRepository> objects = repos::NewManagedObjectRepository(db);
  std::shared_ptr<repos::ProxyNodeRepository> proxies = repos::NewProxyNodeRepository(db);
  std::shared_ptr<repos::DNSNodeRepository> dns = repos::NewDNSNodeRepository(db);
  std::shared_ptr<repos::SiteRepository> sites = repos::NewSiteRepository(db);
  SyncService service{*objects, *proxies, *dns, *sites};

  // `Create` fills in the id that is returned here.
  std::uint64_t AddSite(const std::string& name) {
    domain::Site s;
    s.Name = name;
    s.FailoverMode = "active_active";
    EXPECT_OK(sites->Create(s));
    return s.ID;
  }
  // `N` is deduced from the repository, so one helper serves proxy and DNS nodes. Pass 0 sites
  // only through `AddSite` ids: the name shown beside an object comes from this `site`.
  template <typename N>
  std::uint64_t AddNode(repos::NodeRepository<N>& repo, const std::string& name, std::uint64_t site) {
    N n;
    n.Name = name;
    n.SiteID = site;
    n.Type = "t";
    n.EndpointURL = "http://" + name;
    EXPECT_OK(repo.Create(n));
    return n.ID;
  }
  // Needs no existing node, so tests can add objects whose node is gone.
  domain::ManagedObject Add(std::string nodeKind, std::uint64_t node, std::string kind, std::string key,
                            std::string_view state = domain::kStatePending, std::string payload = "{}") {
    domain::ManagedObject o;
    o.NodeKind = std::move(nodeKind);
    o.NodeID = node;
    o.Kind = std::move(kind);
    o.Key = std::move(key);
    o.Payload = std::move(payload);
    o.SourceKind = "proxy_host";
    EXPECT_OK(objects->Upsert(o));
    // States other than PENDING are set in a second step, with "x" as the last error, which gives
    // `RetryAndApprove` something to see cleared.
    if (state != domain::kStatePending) {
      EXPECT_OK(objects->SetState(o.ID, state, "x"));
    }
    // The returned copy is not read back from the table, so its state is brought in line by hand.
    o.State = state;
    return o;
  }
};

TEST_F(SyncServiceTest, SummaryCountsEachState) {
  for (int i = 0; i < 3; ++i) Add("proxy", 1, "route", "p" + std::to_string(i));
  Add("proxy", 1, "route", "f", domain::kStateFailed);
  Add("proxy", 1, "route", "s1", domain::kStateSynced);
  Add("proxy", 1, "route", "s2", domain::kStateSynced);
  // A seventh row in a state the summary does not know: the expected counts add up to 6.
  Add("proxy", 1, "route", "odd", "UNHEARD_OF");
  auto summary = service.Summary();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(ToJSON(*summary), R"({"pending":3,"errors":1,"drift":0,"conflicts":0,"synced":2})");
}

TEST_F(SyncServiceTest, NamesByNodeKindAndEmptyForAGoneNode) {
  const auto berlin = AddSite("Berlin");
  const auto proxy = AddNode(*proxies, "edge-1", berlin);
  const auto resolver = AddNode(*dns, "resolver", berlin);
  // Holds because each table hands out its own ids. Were they different, the test would pass even
  // if the lookup ignored the node kind.
  ASSERT_EQ(proxy, resolver);  // same id, different kinds: the kind picks the node
  Add("proxy", proxy, "route", "a.example");
  Add("dns", resolver, "record", "a.example/A");
  // No node has this id, so both names must come out empty.
  Add("proxy", proxy + 7, "route", "b.example");

  auto list = service.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  std::map<std::string, std::pair<std::string, std::string>> names;
  // Collected by object key, so the checks do not depend on the list's order.
  for (const auto& v : *list) names[v.Object.Key] = {v.NodeName, v.SiteName};
  EXPECT_EQ(names["a.example"], std::make_pair(std::string("edge-1"), std::string("Berlin")));
  EXPECT_EQ(names["a.example/A"], std::make_pair(std::string("resolver"), std::string("Berlin")));
  EXPECT_EQ(names["b.example"], std::make_pair(std::string(), std::string()));

  // The two names must be the last members, in this order, after the object's own.
  auto doc = nlohmann::ordered_json::parse(ToJSON((*list)[0]));
  auto last = std::prev(doc.end());
  EXPECT_EQ(last.key(), "site_name");
  EXPECT_EQ(std::prev(last).key(), "node_name");
  EXPECT_TRUE(doc.contains("payload"));
}

TEST_F(SyncServiceTest, PayloadSecretsNeverLeaveTheView) {
  // "alice:s3cret" and "bob:hunter2" in standard base64.
  const std::string group =
      R"({"name":"office","cidrs":["10.0.0.0/8"],"auth_tokens":["office:YWxpY2U6czNjcmV0","office:Ym9iOmh1bnRlcjI="]})";
  const std::string route = R"({"host":"a\u003cb.example","backend":"vyr_pool_web"})";
  Add("proxy", 1, "ipgroup", "office", domain::kStateSynced, group);
  Add("proxy", 1, "route", "a<b.example", domain::kStateSynced, route);

  auto list = service.List();
  ASSERT_TRUE(list.ok());
  // Searches the finished JSON, not just the payload, so a credential leaking through another
  // member would show too.
  for (const auto& v : *list) {
    const std::string body = ToJSON(v);
    EXPECT_EQ(body.find("YWxpY2U6czNjcmV0"), std::string::npos) << body;
    EXPECT_EQ(body.find("Ym9iOmh1bnRlcjI="), std::string::npos) << body;
    if (v.Object.Kind == "ipgroup") {
      EXPECT_EQ(v.Object.Payload,
                R"({"name":"office","cidrs":["10.0.0.0/8"],"auth_tokens":["office:***","office:***"]})");
    } else {
      EXPECT_EQ(v.Object.Payload, route);  // untouched, byte for byte
    }
  }
  // The stored rows keep what the nodes need.
  auto stored = objects->All();
  ASSERT_TRUE(stored.ok());
  bool found = false;
  for (const auto& o : *stored) found |= o.Payload == group;
  EXPECT_TRUE(found);
}

// The listing written piece by piece is, byte for byte, the list of the views joined whole,
// whatever the piece size; the filters narrow it and keep the order.
TEST_F(SyncServiceTest, StreamedListingIsTheWholeListInPieces) {
  const auto berlin = AddSite("Berlin");
  const auto proxy = AddNode(*proxies, "edge-1", berlin);
  const auto resolver = AddNode(*dns, "resolver", berlin);
  Add("proxy", proxy, "ipgroup", "office", domain::kStateFailed,
      R"({"name":"office","cidrs":null,"auth_tokens":["office:YWxpY2U6czNjcmV0"]})");
  // Not an IP group, so only the word search can lead to this payload being masked.
  Add("proxy", proxy, "backend", "vyr_host_a", domain::kStateSynced, R"({"name":"vyr_host_a","x_password":"hunter2"})");
  // The key holds a line separator and angle brackets, to show that both ways of writing escape
  // them alike.
  Add("proxy", proxy, "route", "a\u2028<b>.example", domain::kStateSynced,
      R"({"host":"a\u003cb","backend":"vyr_host_a"})");
  Add("dns", resolver, "record", "a.example/A", domain::kStatePending, R"({"name":"a.example","values":["1.2.3.4"]})");
  Add("proxy", proxy + 9, "route", "gone.example", domain::kStateConflict);
  // With the five objects above this makes 45, the number checked at the end.
  for (int i = 0; i < 40; ++i) Add("proxy", proxy, "route", "r" + std::to_string(i) + ".example");

  // The reference: filters the views of `List` in plain code and joins them with commas, so the
  // repository's own filtering is checked against a second implementation.
  auto whole = [&](const repos::ObjectFilter& f) {
    std::string out = "[";
    auto list = service.List();
    EXPECT_TRUE(list.ok());
    bool first = true;
    for (const auto& v : *list) {
      const auto& o = v.Object;
      if (!f.NodeKind.empty() && o.NodeKind != f.NodeKind) continue;
      if (f.NodeID && o.NodeID != *f.NodeID) continue;
      if (!f.State.empty() && o.State != f.State) continue;
      if (!f.Kind.empty() && o.Kind != f.Kind) continue;
      if (!first) out += ',';
      first = false;
      out += ToJSON(v);
    }
    return out + "]";
  };
  auto names = service.Names();
  ASSERT_TRUE(names.ok());
  // The fields are node kind, node id, state and object kind; an empty one does not narrow. The
  // last filter matches nothing, and the listing must then be "[]".
  const std::vector<repos::ObjectFilter> filters = {{},
                                                    {"proxy", proxy, "", ""},
                                                    {"", std::nullopt, "SYNCED", ""},
                                                    {"", std::nullopt, "", "record"},
                                                    {"dns", std::nullopt, "PENDING", "record"},
                                                    {"", std::nullopt, "NO_SUCH_STATE", ""}};
  // With size 1 each object goes out as its own piece; larger sizes gather several objects before
  // a piece is full.
  for (std::size_t piece : {std::size_t(1), std::size_t(300), std::size_t(64 * 1024)}) {
    for (const auto& f : filters) {
      std::string streamed;
      std::size_t pieces = 0;
      ASSERT_OK(service.WriteList(
          f, *names,
          [&](std::string_view p) {
            streamed += p;
            ++pieces;
            return true;
          },
          piece));
      EXPECT_EQ(streamed, whole(f)) << "piece " << piece << " state " << f.State;
      // The size check leaves out "[]", which goes out as a single piece. Any other listing has at
      // least one object's piece and then the closing bracket.
      if (piece == 1 && streamed.size() > 2) {
        EXPECT_GT(pieces, 1u);
      }
    }
  }
  std::string all;
  ASSERT_OK(service.WriteList({}, *names, [&](std::string_view p) {
    all += p;
    return true;
  }));
  EXPECT_EQ(all.find("YWxpY2U6czNjcmV0"), std::string::npos);
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  // The payload is a JSON string inside the JSON, so its quotes appear with backslashes. Finding
  // the masked token shows that the payload was written, not merely left out.
  EXPECT_NE(all.find(R"(\"auth_tokens\":[\"office:***\"])"), std::string::npos) << all.substr(0, 400);
  EXPECT_EQ(nlohmann::json::parse(all).size(), 45u);
}

// The pages of the unsynced objects, read one after the other, are the unsynced objects of the
// whole list in its order: none twice, none left out, no SYNCED one.
TEST_F(SyncServiceTest, PagesOfTheUnsyncedObjectsJoinToTheWholeUnsyncedList) {
  const auto berlin = AddSite("Berlin");
  const auto proxy = AddNode(*proxies, "edge-1", berlin);
  const std::string_view states[] = {domain::kStateSynced, domain::kStatePending,  domain::kStateFailed,
                                     domain::kStateSynced, domain::kStateConflict, domain::kStateDrift};
  // Places 0 and 3 of the six states are SYNCED. Three full rounds give 6 of them and the
  // remaining five objects 2 more, so 23 objects hold 8 synced and 15 unsynced.
  for (int i = 0; i < 23; ++i) Add("proxy", proxy, "route", "r" + std::to_string(i) + ".example", states[i % 6]);
  auto names = service.Names();
  ASSERT_TRUE(names.ok());
  auto keys = [&](const repos::ObjectFilter& f, SyncPage page) {
    std::string text;
    // A piece size of 7 is smaller than any object, so the pages are also put together from many
    // pieces.
    EXPECT_OK(service.WriteList(
        f, *names,
        [&](std::string_view p) {
          text += p;
          return true;
        },
        7, page));
    std::vector<std::string> out;
    for (const auto& o : nlohmann::json::parse(text)) {
      EXPECT_NE(o["state"], "SYNCED");
      out.push_back(o["key"].get<std::string>() + " " + o["state"].get<std::string>());
    }
    return out;
  };
  repos::ObjectFilter unsynced;
  unsynced.Unsynced = true;
  const auto whole = keys(unsynced, {});
  EXPECT_EQ(whole.size(), 15u);
  // One object per page, a limit that does not divide 15 (pages of 4, 4, 4 and 3), one that fits
  // exactly, and one larger than the list.
  for (std::size_t limit : {std::size_t(1), std::size_t(4), std::size_t(15), std::size_t(50)}) {
    std::vector<std::string> joined;
    // Runs one page past the end on purpose: with limit 4 the offsets are 0, 4, 8, 12 and 16, and
    // the page at 16 must add nothing.
    for (std::size_t offset = 0; offset < whole.size() + limit; offset += limit) {
      auto page = keys(unsynced, {offset, limit});
      EXPECT_LE(page.size(), limit);
      joined.insert(joined.end(), page.begin(), page.end());
    }
    EXPECT_EQ(joined, whole) << "limit " << limit;
  }
  // An offset beyond the list gives an empty page, not an error.
  EXPECT_EQ(keys(unsynced, {100, 5}).size(), 0u);
}

TEST_F(SyncServiceTest, StreamedListingStopsWhenTheClientIsGone) {
  for (int i = 0; i < 50; ++i) Add("proxy", 1, "route", "r" + std::to_string(i) + ".example");
  auto names = service.Names();
  ASSERT_TRUE(names.ok());
  int calls = 0;
  // The third call reports the client gone. Exactly 3 calls, where 50 objects would need 51, show
  // that nothing is written afterwards, not even the closing bracket.
  auto err = service.WriteList(
      {}, *names, [&](std::string_view) { return ++calls < 3; }, 10);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(calls, 3);
}

// The Sites column counts only the host's own objects: an IP group, an error profile and
// its error backend with the same id as the host, failing on another site, do not count.
TEST_F(SyncServiceTest, HostSitesCountOnlyTheHostsOwnObjects) {
  const auto berlin = AddSite("Berlin");
  const auto hamburg = AddSite("Hamburg");
  const auto b1 = AddNode(*proxies, "berlin-1", berlin);
  const auto b2 = AddNode(*proxies, "berlin-2", berlin);
  const auto h1 = AddNode(*proxies, "hamburg-1", hamburg);
  const auto dnsB = AddNode(*dns, "resolver-b", berlin);
  // Unlike the fixture's `Add`, this sets the source kind and id, which tie an object to its host.
  // An ASSERT in the lambda leaves only the lambda, not the test.
  auto add = [&](std::uint64_t source, std::string nodeKind, std::uint64_t node, std::string kind, std::string key,
                 std::string_view state) {
    domain::ManagedObject o;
    o.NodeKind = std::move(nodeKind);
    o.NodeID = node;
    o.Kind = std::move(kind);
    o.Key = std::move(key);
    o.Payload = "{}";
    // As the planner writes them: what every host shares has its own record as source.
    const bool errorObject = o.Kind == "error_page" || o.Kind == "error_route" || o.Key.starts_with("vyr_err_");
    // A backend belongs to the error profile only when its key starts with "vyr_err_", so
    // "vyr_host_a" counts for the host and "vyr_err_2_404" does not.
    o.SourceKind = o.Kind == "ipgroup" ? "ipgroup" : errorObject ? "error_profile" : "proxy_host";
    o.SourceID = source;
    ASSERT_OK(objects->Upsert(o));
    ASSERT_OK(objects->SetState(o.ID, state, ""));
  };
  // Host 2: Berlin only, synced.
  add(2, "proxy", b1, "backend", "vyr_host_a", domain::kStateSynced);
  add(2, "proxy", b1, "route", "a.example", domain::kStateSynced);
  // A DNS node in the same site joins the proxy's Berlin entry instead of adding a second one.
  add(2, "dns", dnsB, "record", "a.example/A", domain::kStateSynced);
  // IP group 2 and error profile 2 fail in Hamburg (and in Berlin, for the error route).
  add(2, "proxy", h1, "ipgroup", "office", domain::kStateFailed);
  add(2, "proxy", h1, "error_page", "vyr_err_2_404.http", domain::kStateFailed);
  add(2, "proxy", b1, "error_route", "2:404", domain::kStateConflict);
  // All four share id 2 with the host. If any were counted, host 2 would gain a Hamburg entry or
  // turn to "error" in Berlin.
  add(2, "proxy", h1, "backend", "vyr_err_2_404", domain::kStateDrift);
  // Host 3: one Berlin node pending, the other drifted (the site is "error"); Hamburg pending;
  // a gone node has no name.
  add(3, "proxy", b1, "route", "c.example", domain::kStatePending);
  add(3, "proxy", b2, "cert", "vyr_c.pem", domain::kStateDrift);
  add(3, "proxy", h1, "ratelimit", "c.example", domain::kStatePending);
  // Synced beside pending on the same node: the worse state wins and Hamburg shows "pending".
  add(3, "proxy", h1, "bind", "8443", domain::kStateSynced);
  add(3, "proxy", h1 + 50, "pinned_ca", "vyr_pin_c.pem", domain::kStateSynced);

  auto states = service.HostSites();
  ASSERT_TRUE(states.ok());
  std::vector<std::string> got;
  for (const auto& s : *states) got.push_back(std::to_string(s.HostID) + " " + s.Site + " " + s.State);
  // Ordered by host, then by site. The empty site of the gone node sorts first, hence the two
  // spaces in "3  synced".
  EXPECT_EQ(got, (std::vector<std::string>{"2 Berlin synced", "3  synced", "3 Berlin error", "3 Hamburg pending"}));
}

// Covers tokens with and without a group name, secret names nested and in mixed case, an empty
// secret that stays empty, and text that does not parse, which comes back as it was.
TEST(MaskPayloadSecrets, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"auth_tokens":["g:eA=="]})", R"({"auth_tokens":["g:***"]})"},
      {R"({"auth_tokens":["no-colon"]})", R"({"auth_tokens":["***"]})"},
      {R"({"nested":{"password":"pw","Client_Secret":"s","other":"keep"}})",
       R"({"nested":{"password":"***","Client_Secret":"***","other":"keep"}})"},
      {R"({"password":""})", R"({"password":""})"},
      {R"({"name":"x<y"})", R"({"name":"x<y"})"},  // nothing to mask: the text as stored
      {"not json", "not json"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskPayloadSecrets(in), want) << in;
}

TEST_F(SyncServiceTest, RetryAndApprove) {
  const auto failed = Add("proxy", 1, "route", "f", domain::kStateFailed);
  const auto conflict = Add("proxy", 1, "route", "c", domain::kStateConflict);
  const auto synced = Add("proxy", 1, "route", "s", domain::kStateSynced);

  EXPECT_OK(service.Retry(failed.ID));
  EXPECT_OK(service.Retry(999999));  // no such object: nothing to do
  // Reads the stored row again, as `failed` and `conflict` are copies from before the calls. An id
  // that is not found gives a default object, whose fields the checks would then compare.
  auto row = [&](std::uint64_t id) {
    auto all = objects->All();
    for (const auto& o : *all) {
      if (o.ID == id) return o;
    }
    return domain::ManagedObject{};
  };
  EXPECT_EQ(row(failed.ID).State, domain::kStatePending);
  // `Add` stored "x" here, so an empty text shows that `Retry` cleared it.
  EXPECT_EQ(row(failed.ID).LastError, "");

  // An existing object that is not in CONFLICT gets the same error as a missing one.
  EXPECT_TRUE(errs::Is(service.Approve(synced.ID), storage::ErrNotFound()));
  EXPECT_TRUE(errs::Is(service.Approve(999999), storage::ErrNotFound()));
  EXPECT_OK(service.Approve(conflict.ID));
  EXPECT_EQ(row(conflict.ID).State, domain::kStatePending);
  // Approving does more than `Retry`: besides the new state, the object is marked as adopted.
  EXPECT_TRUE(row(conflict.ID).Adopted);
}

}  // namespace
}  // namespace vyr::core::services
