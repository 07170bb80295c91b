/*
 * Exercises the managed-object queue against a migrated database and compares the rows left behind
 * with the rules of upserts, plan stores, outcomes, filtered reads and counts. Rows enter through
 * `Upsert` or a store call, some are then forced into a chosen state by plain SQL, and the result
 * is read back through the repository or straight from the table. `Upsert` writes the stored row,
 * id included, back into its argument, and the outcome calls are then given that object as the row
 * as read. The fixture tests run on an in-memory database; the last two use a file, one to open a
 * second handle on it and one to let planner and reconciler threads compete.
 */
#include "internal/storage/repositories/managed_objects.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/storage/database_test_support.hpp"
#include "internal/storage/records.hpp"

namespace vyr::storage::repositories {
namespace {

using domain::ManagedObject;

// Builds an object that is not stored yet; its id comes from the upsert. The source kind
// "proxy_host" matters: plan stores mark only rows of that source deleting, so a test that wants a
// row spared must change it.
ManagedObject Desired(std::string key, std::string payload, std::uint64_t node = 1) {
  ManagedObject m;
  m.NodeKind = "proxy";
  m.NodeID = node;
  m.Kind = "route";
  m.Key = std::move(key);
  m.Payload = std::move(payload);
  m.SourceKind = "proxy_host";
  m.SourceID = 7;
  return m;
}

// GoogleTest constructs the fixture anew for each test, so rows and ids never carry over from one
// test to another.
class ManagedObjects : public ::testing::Test {
 protected:
  // Must stay declared before `repo`, whose initializer uses it.
  Database db = testing::OpenMigrated(":memory:");
  std::shared_ptr<ManagedObjectRepository> repo = NewManagedObjectRepository(db);

  // Reads past the repository, so a check does not depend on the read methods under test. The
  // result is dereferenced unchecked: the id must exist.
  ManagedObject Row(std::uint64_t id) { return *FindOne<ManagedObject>(db, "WHERE \"id\" = ?", id); }
  // Returns the object as `Upsert` filled it in, so the result can go straight to `Done` or
  // `Conflict`. The check is an EXPECT because a fatal assertion cannot return from a function
  // with a value.
  ManagedObject Put(std::string key, std::string payload) {
    auto m = Desired(std::move(key), std::move(payload));
    EXPECT_OK(repo->Upsert(m));
    return m;
  }
  // Writes the three columns whatever the row holds and leaves payload, deleting flag and times
  // alone, which gives combinations the repository would not produce, such as SYNCED with 3
  // attempts. A failed assertion here ends only this helper, not the calling test.
  void SetRaw(std::uint64_t id, const std::string& state, std::int64_t attempts, const std::string& err) {
    ASSERT_OK(ExecCount(db, "UPDATE managed_objects SET state = ?, attempts = ?, last_error = ? WHERE id = ?", state,
                        attempts, err, id)
                  .error());
  }
};

TEST_F(ManagedObjects, UpsertKeepsSyncedRowsWithTheSamePayload) {
  auto m = Put("a", "{\"x\":1}");
  EXPECT_EQ(m.State, "PENDING");
  ASSERT_OK(repo->Done(m));
  // Attempts 3 and the text "old" are markers: a reset would turn them into 0 and an empty text,
  // so finding them again shows that the second upsert left them alone.
  SetRaw(m.ID, "SYNCED", 3, "old");
  auto again = Put("a", "{\"x\":1}");
  EXPECT_EQ(again.ID, m.ID);
  EXPECT_EQ(again.State, "SYNCED");
  EXPECT_EQ(again.Attempts, 3);
  EXPECT_EQ(again.LastError, "old");
  // The time comes from `Done`; `SetRaw` does not touch it.
  EXPECT_TRUE(again.LastSyncedAt.has_value());

  // One changed byte is enough: the row loses SYNCED, and the markers are cleared with it.
  auto changed = Put("a", "{\"x\":2}");
  EXPECT_EQ(changed.State, "PENDING");
  EXPECT_EQ(changed.Attempts, 0);
  EXPECT_EQ(changed.LastError, "");
  EXPECT_EQ(Row(m.ID).Payload, "{\"x\":2}");
}

// Covers the two rows that an identical payload does not leave as they are: a FAILED one, which
// gets a fresh start, and a deleting one, which is wanted again.
TEST_F(ManagedObjects, UpsertResetsFailedAndRevivesDeletingRows) {
  auto m = Put("a", "p");
  SetRaw(m.ID, "FAILED", 5, "boom");
  auto again = Put("a", "p");
  EXPECT_EQ(again.State, "PENDING");
  EXPECT_EQ(again.Attempts, 0);
  EXPECT_EQ(again.LastError, "");

  // The row is SYNCED before it is marked, so the PENDING seen afterwards can only come from the
  // marking.
  ASSERT_OK(repo->Done(again));
  ASSERT_OK(repo->MarkDeleting("proxy", 1, "route", "a"));
  auto marked = Row(m.ID);
  EXPECT_TRUE(marked.Deleting);
  EXPECT_EQ(marked.State, "PENDING");
  auto revived = Put("a", "p");
  EXPECT_FALSE(revived.Deleting);
  EXPECT_EQ(revived.State, "PENDING");
}

TEST_F(ManagedObjects, ApproveOnlyConflictsAndAdoptionSurvivesUpserts) {
  auto m = Put("a", "p");
  // The row exists but is PENDING, so approving it answers the same as approving the unknown id
  // 999 below.
  EXPECT_TRUE(errs::Is(repo->Approve(m.ID), ErrNotFound()));
  ASSERT_OK(repo->Conflict(m, "foreign"));
  EXPECT_EQ(Row(m.ID).State, "CONFLICT");
  ASSERT_OK(repo->Approve(m.ID));
  EXPECT_TRUE(Row(m.ID).Adopted);
  EXPECT_EQ(Row(m.ID).State, "PENDING");
  // The new payload resets the state but not the adoption, so an operator's approval need not be
  // given again after each plan.
  EXPECT_TRUE(Put("a", "q").Adopted);
  EXPECT_TRUE(errs::Is(repo->Approve(999), ErrNotFound()));
}

TEST_F(ManagedObjects, ReadsAndCounts) {
  // "b" is stored before "a" so that the two orders differ: oldest first gives "b", by key gives
  // "a".
  auto a = Put("b", "1");
  Put("a", "1");
  auto dns = Desired("x.example/A", "1", 1);
  dns.NodeKind = "dns";
  dns.Kind = "record";
  ASSERT_OK(repo->Upsert(dns));
  auto dnsSynced = Desired("y.example/A", "1", 2);
  dnsSynced.NodeKind = "dns";
  dnsSynced.Kind = "record";
  ASSERT_OK(repo->Upsert(dnsSynced));
  // `dnsSynced` holds the stored row after its upsert, so `Done` matches it and takes DNS node 2
  // out of the pending counts.
  ASSERT_OK(repo->Done(dnsSynced));

  auto pending = repo->PendingForNode("proxy", 1);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].Key, "b");  // oldest first
  auto all = repo->ForNode("proxy", 1);
  EXPECT_EQ((*all)[0].Key, "a");
  auto counts = repo->CountPendingPerNode("dns");
  ASSERT_TRUE(counts);
  // Node 2 is missing from the map, not present with a count of 0.
  EXPECT_EQ(*counts, (std::map<std::uint64_t, std::int64_t>{{1, 1}}));
  // Every kind in one pass: the same counts, the synced row left out.
  ASSERT_OK(repo->Failed(a, "refused"));
  // The failed "b" still counts as pending work, so proxy node 1 has 2: "b" FAILED and "a"
  // PENDING.
  auto grouped = repo->CountPending();
  ASSERT_TRUE(grouped);
  EXPECT_EQ(*grouped, (std::map<std::string, std::map<std::uint64_t, std::int64_t>, std::less<>>{{"dns", {{1, 1}}},
                                                                                                 {"proxy", {{1, 2}}}}));
  // Marking a key without a row is no error and changes nothing.
  EXPECT_OK(repo->MarkDeleting("proxy", 1, "route", "none"));
  EXPECT_EQ(repo->All()->size(), 4u);
  // All four rows have source "proxy_host" 7 from `Desired`, the DNS ones included, so one call
  // marks rows on several nodes and node kinds.
  ASSERT_OK(repo->MarkDeletingBySource("proxy_host", 7));
  auto marked = repo->All();
  ASSERT_TRUE(marked);
  for (const auto& r : *marked) EXPECT_TRUE(r.Deleting);
  // DNS node 1 shares the id 1 with the proxy node, and its row must stay: a node is its kind and
  // id together. Two of four rows are left.
  ASSERT_OK(repo->DeleteForNode("proxy", 1));
  EXPECT_EQ(repo->All()->size(), 2u);
  (void)a;
}

// The worst state per host and node counts the host's own kinds only (IP groups, error pages,
// error routes and error backends carry other records' ids) and ranks FAILED, CONFLICT,
// DRIFT, PENDING, SYNCED; the counts come per node and state. Both are answered from an index
// alone, without reading the rows.
TEST_F(ManagedObjects, WorstStatePerHostAndCountsPerNode) {
  // Hides the fixture's `Row` method inside this test; stored rows are looked up with `FindOne`
  // here instead.
  struct Row {
    std::uint64_t source, node;
    const char* kind;
    const char* key;
    const char* state;
  };
  // Host 2 on node 1 has SYNCED and PENDING of its own, so PENDING; the FAILED IP group does not
  // count. Host 2 on node 2 has only error-profile objects and so no entry at all. Host 3 is
  // CONFLICT over DRIFT on node 1, and SYNCED on node 2, where the unknown ODD ranks no worse than
  // SYNCED. Host 4 is FAILED over CONFLICT.
  const std::vector<Row> rows = {
      {2, 1, "route", "a.example", "SYNCED"},     {2, 1, "backend", "vyr_host_a", "PENDING"},
      {2, 1, "ipgroup", "office", "FAILED"},      {2, 2, "error_page", "vyr_err_2_404.http", "FAILED"},
      {2, 2, "error_route", "2:404", "FAILED"},   {2, 2, "backend", "vyr_err_2_404", "FAILED"},
      {3, 1, "cert", "vyr_c.pem", "DRIFT"},       {3, 1, "bind", "8443", "CONFLICT"},
      {3, 2, "ratelimit", "c.example", "SYNCED"}, {3, 2, "pinned_ca", "vyr_pin_c.pem", "ODD"},
      {4, 2, "route", "d.example", "FAILED"},     {4, 2, "ratelimit", "d.example", "CONFLICT"},
  };
  // The IP group's and the error profile's objects, of the same ids as hosts, are not the hosts'.
  auto sourceKindOf = [](const Row& r) {
    // A backend can belong to a host or to an error profile, and only its key prefix tells which:
    // "vyr_host_a" is the host's, "vyr_err_2_404" is not.
    const std::string_view kind = r.kind, key = r.key;
    if (kind == "ipgroup") return "ipgroup";
    if (kind == "error_page" || kind == "error_route" || key.starts_with("vyr_err_")) return "error_profile";
    return "proxy_host";
  };
  for (const auto& r : rows) {
    ManagedObject m = Desired(r.key, "{}", r.node);
    m.Kind = r.kind;
    m.SourceKind = sourceKindOf(r);
    m.SourceID = r.source;
    ASSERT_OK(repo->Upsert(m));
    // Must follow the upsert, which stores each new row as PENDING and supplies the id.
    SetRaw(m.ID, r.state, 0, "");
  }
  // A FAILED backend with source id 2 on node 1, but of another source kind. If only the id were
  // compared, host 2 on node 1 would turn from PENDING to FAILED.
  ManagedObject other = Desired("x", "{}", 1);
  other.SourceKind = "ip_group";
  other.SourceID = 2;
  other.Kind = "backend";
  ASSERT_OK(repo->Upsert(other));
  SetRaw(other.ID, "FAILED", 0, "");

  auto worst = repo->WorstStatePerHostAndNode();
  ASSERT_OK(worst.error());
  std::vector<std::string> got;
  for (const auto& w : *worst)
    got.push_back(std::to_string(w.HostID) + " " + w.NodeKind + "/" + std::to_string(w.NodeID) + " " + w.State);
  EXPECT_EQ(got, (std::vector<std::string>{"2 proxy/1 PENDING", "3 proxy/1 CONFLICT", "3 proxy/2 SYNCED",
                                           "4 proxy/2 FAILED"}));

  // A changed row is seen at once (the answer is kept only while nothing changes).
  EXPECT_EQ(repo->WorstStatePerHostAndNode()->back().State, "FAILED");
  SetRaw(FindOne<ManagedObject>(db, "WHERE \"key\" = 'd.example' AND \"kind\" = 'route'")->ID, "SYNCED", 0, "");
  // Both rows of host 4 have to change: with the route SYNCED alone, the rate limit's CONFLICT
  // would still be the worst. `back()` is host 4 because the list is ordered by host id. The
  // writes bypass the repository, so a kept answer has to notice them by itself.
  SetRaw(FindOne<ManagedObject>(db, "WHERE \"key\" = 'd.example' AND \"kind\" = 'ratelimit'")->ID, "PENDING", 0, "");
  EXPECT_EQ(repo->WorstStatePerHostAndNode()->back().State, "PENDING");

  // Unlike the host states, these counts include rows of every source: node 1 has 2 FAILED, the IP
  // group and the `ip_group` backend. Node 2 has 3, all of the error profile, since host 4's route
  // is SYNCED by now.
  auto counts = repo->CountPerNodeAndState();
  ASSERT_OK(counts.error());
  std::map<std::string, std::int64_t> byNodeState;
  for (const auto& c : *counts) byNodeState[std::to_string(c.NodeID) + " " + c.State] += c.Count;
  EXPECT_EQ(byNodeState, (std::map<std::string, std::int64_t>{{"1 CONFLICT", 1},
                                                              {"1 DRIFT", 1},
                                                              {"1 FAILED", 2},
                                                              {"1 PENDING", 1},
                                                              {"1 SYNCED", 1},
                                                              {"2 FAILED", 3},
                                                              {"2 ODD", 1},
                                                              {"2 PENDING", 1},
                                                              {"2 SYNCED", 2}}));
  // The same per state, SYNCED counted as the rest of the table.
  auto perState = repo->CountPerState();
  ASSERT_OK(perState.error());
  // There are 13 rows, 12 from the table and `other`. The states besides SYNCED add up to 1 + 1 +
  // 5 + 1 + 2 = 10, which leaves 3.
  EXPECT_EQ(*perState, (std::map<std::string, std::int64_t>{
                           {"CONFLICT", 1}, {"DRIFT", 1}, {"FAILED", 5}, {"ODD", 1}, {"PENDING", 2}, {"SYNCED", 3}}));
  SetRaw(FindOne<ManagedObject>(db, "WHERE \"key\" = 'd.example' AND \"kind\" = 'ratelimit'")->ID, "SYNCED", 0, "");
  EXPECT_EQ(repo->CountPerState()->at("SYNCED"), 4) << "a changed row is counted at once";

  // These texts are explained directly, not through the repository, so they only show what the
  // table's indexes can answer. The order of the GROUP BY columns is part of the check, because
  // grouping without a sort needs an index in a fitting order.
  for (const char* sql :
       {"EXPLAIN QUERY PLAN SELECT \"node_kind\", \"node_id\", \"state\", count(*) FROM \"managed_objects\" GROUP BY "
        "\"state\", \"node_kind\", \"node_id\"",
        "EXPLAIN QUERY PLAN SELECT \"source_id\", max(\"state\") FROM \"managed_objects\" WHERE \"source_kind\" = "
        "'proxy_host' AND (\"kind\" IN ('route', 'bind') OR (\"kind\" = 'backend' AND substr(\"key\", 1, 8) <> "
        "'vyr_err_')) GROUP BY \"source_id\", \"node_kind\", \"node_id\""}) {
    Query q(db, sql);
    std::string plan;
    for (;;) {
      auto more = q.next();
      ASSERT_OK(more.error());
      if (!*more) break;
      // Column 3 of SQLite's EXPLAIN QUERY PLAN output is the readable description of the step.
      plan += q.getText(3) + "\n";
    }
    EXPECT_NE(plan.find("COVERING INDEX"), std::string::npos) << plan;
    // SQLite names a temporary B-tree when it has to sort or group on its own; its absence means
    // the index already delivers the groups in order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

// A filtered read selects the rows of every filter at once, in the order of All.
TEST_F(ManagedObjects, EachNarrowsAndKeepsTheOrder) {
  // Nodes and keys are stored in the reverse of the expected order, so insertion order cannot pass
  // for the right one.
  for (std::uint64_t node : {2, 1}) {
    for (const char* key : {"b", "a"}) {
      auto m = Desired(key, "{}", node);
      ASSERT_OK(repo->Upsert(m));
      if (std::string(key) == "a") SetRaw(m.ID, "SYNCED", 0, "");
    }
  }
  // The visitor takes the row first and then decides whether to go on: with `stopAfter` 1 the
  // first row is collected, 1 < 1 is false, and the read ends with exactly one row.
  auto keys = [&](const ObjectFilter& f, int stopAfter = 100) {
    std::vector<std::string> out;
    EXPECT_OK(repo->Each(f, [&](const ManagedObject& o) {
      out.push_back(o.State + " " + std::to_string(o.NodeID) + " " + o.Key);
      return static_cast<int>(out.size()) < stopAfter;
    }));
    return out;
  };
  EXPECT_EQ(keys({}), (std::vector<std::string>{"PENDING 1 b", "PENDING 2 b", "SYNCED 1 a", "SYNCED 2 a"}));
  EXPECT_EQ(keys({"proxy", 2, "", ""}), (std::vector<std::string>{"PENDING 2 b", "SYNCED 2 a"}));
  EXPECT_EQ(keys({"", std::nullopt, "SYNCED", "route"}), (std::vector<std::string>{"SYNCED 1 a", "SYNCED 2 a"}));
  EXPECT_EQ(keys({"dns", std::nullopt, "", ""}), std::vector<std::string>{});
  EXPECT_EQ(keys({}, 1), std::vector<std::string>{"PENDING 1 b"});
}

// Many pages: every row once, in the order of All, and the visitor runs with no read open (a
// slow listing must not hold back the log checkpoint). A read of some rows stops there, within
// a page of the reads or past one.
TEST_F(ManagedObjects, EachReadsInPagesAndVisitsOutsideTheReads) {
  std::vector<ManagedObject> many;
  // Spreads the rows over nodes 1 to 3: i = 1, 4, ... 1099 go to node 2, which makes the 367 rows
  // expected below.
  for (int i = 0; i < 1100; ++i) many.push_back(Desired("k" + std::to_string(i), "{}", 1 + i % 3));
  for (auto& m : many) ASSERT_OK(repo->Upsert(m));
  // Every fourth row, 275 of 1100, becomes SYNCED, which leaves the 825 PENDING ones expected
  // below.
  for (std::size_t i = 0; i < many.size(); i += 4) SetRaw(many[i].ID, "SYNCED", 0, "");
  auto all = repo->All();
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), many.size());
  // `rows` is written out by hand, so a mistake shared by `All` and the filter below would still
  // show. The limits cover one smaller than the matches (50 and 300), one larger (400 of 367,
  // which gives 367) and one equal to the whole table (1100).
  struct Case {
    ObjectFilter filter;
    std::size_t rows;
  } cases[] = {{{}, 1100},
               {{"proxy", 2, "", ""}, 367},
               {{"", std::nullopt, "PENDING", ""}, 825},
               {{"", std::nullopt, "", "", true, 50}, 50},
               {{"", std::nullopt, "", "", false, 300}, 300},
               {{"proxy", 2, "", "", false, 400}, 367},
               {{"", std::nullopt, "", "", false, 1100}, 1100}};
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const auto& o : *all) {
      // Node kind and kind are not compared because all rows here share them.
      if ((!c.filter.NodeID || o.NodeID == *c.filter.NodeID) && (c.filter.State.empty() || o.State == c.filter.State) &&
          (!c.filter.Unsynced || o.State != "SYNCED")) {
        want.push_back(o.State + " " + std::to_string(o.NodeID) + " " + o.Key);
      }
    }
    if (c.filter.Rows && want.size() > c.filter.Rows) want.resize(c.filter.Rows);
    std::vector<std::string> seen;
    std::size_t heldDuringVisit = 0;
    EXPECT_OK(repo->Each(c.filter, [&](const ManagedObject& o) {
      seen.push_back(o.State + " " + std::to_string(o.NodeID) + " " + o.Key);
      // The sum over all calls is zero only if each single call found nothing held.
      heldDuringVisit += db.Held();
      return true;
    }));
    EXPECT_EQ(seen.size(), c.rows);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(heldDuringVisit, 0u) << "a read stayed open while rows were handed on";
  }
}

TEST_F(ManagedObjects, StoreNodeMarksWhatIsNoLongerWanted) {
  Put("keep", "1");
  Put("drop", "1");
  // Not in the desired list, just like "drop", but of another source: the plan does not own it and
  // must leave it alone.
  auto foreign = Desired("other-source", "1");
  foreign.SourceKind = "ip_group";
  ASSERT_OK(repo->Upsert(foreign));
  std::vector<ManagedObject> desired{Desired("keep", "2"), Desired("new", "1")};
  ASSERT_OK(repo->StoreNode("proxy", 1, desired));
  std::map<std::string, ManagedObject> byKey;
  auto rows = repo->ForNode("proxy", 1);
  ASSERT_TRUE(rows);
  for (auto& r : *rows) byKey[r.Key] = r;
  EXPECT_FALSE(byKey["keep"].Deleting);
  EXPECT_EQ(byKey["keep"].Payload, "2");
  EXPECT_FALSE(byKey["new"].Deleting);
  EXPECT_TRUE(byKey["drop"].Deleting);
  EXPECT_FALSE(byKey["other-source"].Deleting);
  // The caller's objects receive their stored rows, as with a single upsert.
  EXPECT_NE(desired[0].ID, 0u);
}

TEST_F(ManagedObjects, StoreDesiredWritesOnlyTheDifference) {
  // The rows as an earlier plan and the reconciler left them, all with an old update time.
  SetRaw(Put("same", "1").ID, "SYNCED", 2, "kept");
  Put("fresh", "1");
  SetRaw(Put("failed", "1").ID, "FAILED", 5, "boom");
  SetRaw(Put("changed", "1").ID, "SYNCED", 0, "");
  Put("drop", "1");
  auto foreign = Desired("other", "1");
  foreign.SourceKind = "ip_group";
  ASSERT_OK(repo->Upsert(foreign));
  // Same kind and key as a wanted object but another source. The payload is equal, yet the row has
  // to be written, because its source kind changes to "proxy_host".
  auto taken = Desired("taken", "1");
  taken.SourceKind = "certificate";
  ASSERT_OK(repo->Upsert(taken));
  auto elsewhere = Desired("elsewhere", "1", 3);  // a node the plan does not name
  ASSERT_OK(repo->Upsert(elsewhere));
  const Time old = Time{} + std::chrono::hours(24 * 365 * 30);
  // Has to come after all the preparation above. From here on, a row whose update time is not
  // `old` was written by the store.
  ASSERT_OK(ExecCount(db, "UPDATE managed_objects SET updated_at = ?", old).error());

  auto payload = [](std::string text) { return domain::SharePayload(std::move(text)); };
  // `none` stands for a node that wants nothing and has no rows; its entry must cause no error.
  domain::DesiredSet one, none;
  for (const char* key : {"same", "fresh", "failed", "taken"}) one.add({"route", key, payload("1"), 7});
  one.add({"route", "changed", payload("2"), 7});
  one.add({"route", "new", payload("1"), 7});
  ASSERT_OK(repo->StoreDesired({{"proxy", 1, &one}, {"proxy", 2, &none}}));

  struct Want {
    std::string key, state, payload, sourceKind;
    std::int64_t attempts;
    std::string lastError;
    bool deleting, written;
  };
  // "fresh" and "failed" both want the payload they already hold. "fresh" is PENDING with no
  // attempts, so an upsert would change nothing and it is skipped; "failed" would go back to
  // PENDING with 0 attempts and is written. "same" keeps its 2 attempts and its text because it is
  // SYNCED.
  const std::vector<Want> table = {
      {"same", "SYNCED", "1", "proxy_host", 2, "kept", false, false},
      {"fresh", "PENDING", "1", "proxy_host", 0, "", false, false},
      {"failed", "PENDING", "1", "proxy_host", 0, "", false, true},
      {"changed", "PENDING", "2", "proxy_host", 0, "", false, true},
      {"new", "PENDING", "1", "proxy_host", 0, "", false, true},
      {"drop", "PENDING", "1", "proxy_host", 0, "", true, true},
      {"other", "PENDING", "1", "ip_group", 0, "", false, false},
      {"taken", "PENDING", "1", "proxy_host", 0, "", false, true},
  };
  std::map<std::string, ManagedObject> byKey;
  for (auto& r : *repo->ForNode("proxy", 1)) byKey[r.Key] = r;
  // Catches surplus rows, which the loop over the table would not notice.
  EXPECT_EQ(byKey.size(), table.size());
  for (const auto& w : table) {
    SCOPED_TRACE(w.key);
    ASSERT_EQ(byKey.count(w.key), 1u);
    const auto& r = byKey[w.key];
    EXPECT_EQ(r.State, w.state);
    EXPECT_EQ(r.Payload, w.payload);
    EXPECT_EQ(r.SourceKind, w.sourceKind);
    EXPECT_EQ(r.Attempts, w.attempts);
    EXPECT_EQ(r.LastError, w.lastError);
    EXPECT_EQ(r.Deleting, w.deleting);
    EXPECT_EQ(r.UpdatedAt != old, w.written);
  }
  // Node 3 is not named in the plan. That differs from being named with an empty set, which would
  // mark its row deleting.
  auto untouched = repo->ForNode("proxy", 3);
  ASSERT_TRUE(untouched);
  ASSERT_EQ(untouched->size(), 1u);
  EXPECT_FALSE(untouched->front().Deleting);
  EXPECT_EQ(untouched->front().UpdatedAt, old);
}

// The plan's lookup, removing a row the store has read already when the next key is looked up,
// as the reconciler removes a row once its node confirmed the delete.
class RemovingLookup final : public domain::DesiredLookup {
 public:
  // Keeps only a reference to the set, which must outlive the lookup.
  RemovingLookup(const domain::DesiredSet& set, std::function<void()> remove) : set_(set), remove_(std::move(remove)) {}
  const domain::DesiredObject* find(std::string_view kind, std::string_view key) const override {
    // The exchange empties `remove_` before the old function runs, so the removal happens once
    // however often "second" is looked up.
    if (key == "second" && remove_) std::exchange(remove_, nullptr)();
    return set_.find(kind, key);
  }

 private:
  const domain::DesiredSet& set_;
  // Mutable because `find` is const in the interface but has to clear it.
  mutable std::function<void()> remove_;
};

TEST_F(ManagedObjects, StoreTouchedWritesARowRemovedAfterItsReadAgain) {
  const auto first = Put("first", "1");
  Put("second", "1");
  domain::DesiredSet wanted;
  wanted.add({"route", "first", domain::SharePayload("2"), 7});
  wanted.add({"route", "second", domain::SharePayload("2"), 7});
  // Relies on "first" standing before "second" in the touched keys: its row has to be read before
  // the lookup of "second" deletes it.
  RemovingLookup lookup(wanted, [&] { ASSERT_OK(DeleteByID(db, "managed_objects", first.ID)); });
  ASSERT_OK(repo->StoreTouched({{"proxy", 1, &lookup, {{"route", "first"}, {"route", "second"}}}}));
  std::map<std::string, ManagedObject> byKey;
  for (auto& r : *repo->ForNode("proxy", 1)) byKey[r.Key] = r;
  ASSERT_EQ(byKey.count("first"), 1u);
  // A new id shows that the object was inserted again. An update aimed at the id read earlier
  // would have found no row, and the wanted object would be lost.
  EXPECT_NE(byKey["first"].ID, first.ID);
  EXPECT_EQ(byKey["first"].Payload, "2");
  EXPECT_EQ(byKey["first"].State, "PENDING");
  EXPECT_EQ(byKey["second"].Payload, "2");
}

// What the reconciler read, what happened meanwhile, what it reports, and the row after.
struct Interleaving {
  std::string name;
  // Takes the copy by mutable reference because it has to bring the copy in line with what it does
  // to the row; otherwise the outcome would be refused for the wrong reason.
  std::function<void(ManagedObjectRepository&, ManagedObject& read)> prepare;  // state of the row when read
  std::function<void(ManagedObjectRepository&)> meanwhile;
  std::function<void(ManagedObjectRepository&, const ManagedObject& read)> outcome;
  // When false, the fields after it are not looked at.
  bool rowExists;
  std::string state;
  std::string payload;
  bool deleting;
  std::int64_t attempts;
};

TEST_F(ManagedObjects, OutcomesApplyOnlyToTheRowAsRead) {
  auto none = [](ManagedObjectRepository&) {};
  auto pending = [](ManagedObjectRepository&, ManagedObject&) {};
  auto upsert = [](std::string payload) {
    return [payload](ManagedObjectRepository& r) {
      auto m = Desired("k", payload);
      ASSERT_OK(r.Upsert(m));
    };
  };
  auto markDeleting = [](ManagedObjectRepository& r) { ASSERT_OK(r.MarkDeleting("proxy", 1, "route", "k")); };
  auto done = [](ManagedObjectRepository& r, const ManagedObject& m) { ASSERT_OK(r.Done(m)); };
  auto failed = [](ManagedObjectRepository& r, const ManagedObject& m) { ASSERT_OK(r.Failed(m, "boom")); };
  // The second report still carries the copy that says PENDING while the row is already FAILED. It
  // counts because both are the same kind of state, and the total of 2 shows that the number is
  // raised in the row, not taken from the copy.
  auto failedTwice = [](ManagedObjectRepository& r, const ManagedObject& m) {
    ASSERT_OK(r.Failed(m, "boom"));
    ASSERT_OK(r.Failed(m, "boom"));
  };
  auto conflict = [](ManagedObjectRepository& r, const ManagedObject& m) { ASSERT_OK(r.Conflict(m, "foreign")); };
  auto drift = [](ManagedObjectRepository& r, const ManagedObject& m) { ASSERT_OK(r.SetState(m, "DRIFT", "differs")); };
  auto synced = [](ManagedObjectRepository& r, ManagedObject& m) {
    ASSERT_OK(r.Done(m));
    // `Done` does not change its argument, so the copy is set by hand. Left at PENDING, it would
    // not match the SYNCED row and the drift would not be stored.
    m.State = "SYNCED";
  };
  auto deletingRow = [](ManagedObjectRepository& r, ManagedObject& m) {
    ASSERT_OK(r.MarkDeleting("proxy", 1, "route", "k"));
    // Only the flag needs setting: marking leaves the row PENDING, which the copy says already.
    m.Deleting = true;
  };

  // The outcome is reported without error in each case; only the row tells whether it took effect.
  // After an upsert of "p1" over "p1" the row is still as read and `Done` makes it SYNCED, while
  // "p2" leaves it PENDING. In "removal done after revival" the copy is deleting and the row no
  // longer is, so the row is not removed.
  std::vector<Interleaving> cases = {
      {"done", pending, none, done, true, "SYNCED", "p1", false, 0},
      {"done after upsert of a new payload", pending, upsert("p2"), done, true, "PENDING", "p2", false, 0},
      {"done after upsert of the same payload", pending, upsert("p1"), done, true, "SYNCED", "p1", false, 0},
      {"done after mark-deleting", pending, markDeleting, done, true, "PENDING", "p1", true, 0},
      {"removal done", deletingRow, none, done, false, "", "", false, 0},
      {"removal done after revival", deletingRow, upsert("p1"), done, true, "PENDING", "p1", false, 0},
      {"failed", pending, none, failed, true, "FAILED", "p1", false, 1},
      {"failed twice", pending, none, failedTwice, true, "FAILED", "p1", false, 2},
      {"failed after upsert of a new payload", pending, upsert("p2"), failed, true, "PENDING", "p2", false, 0},
      {"conflict after upsert of a new payload", pending, upsert("p2"), conflict, true, "PENDING", "p2", false, 0},
      {"conflict", pending, none, conflict, true, "CONFLICT", "p1", false, 0},
      {"drift", synced, none, drift, true, "DRIFT", "p1", false, 0},
      {"drift after upsert of a new payload", synced, upsert("p2"), drift, true, "PENDING", "p2", false, 0},
      {"drift after mark-deleting", synced, markDeleting, drift, true, "PENDING", "p1", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same key, so a row left by the case before would be updated instead of
    // inserted.
    ASSERT_OK(db.Exec("DELETE FROM managed_objects"));
    auto read = Desired("k", "p1");
    ASSERT_OK(repo->Upsert(read));
    c.prepare(*repo, read);
    c.meanwhile(*repo);
    c.outcome(*repo, read);
    auto rows = repo->All();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), c.rowExists ? 1u : 0u);
    if (!c.rowExists) continue;
    const auto& row = rows->front();
    EXPECT_EQ(row.State, c.state);
    EXPECT_EQ(row.Payload, c.payload);
    EXPECT_EQ(row.Deleting, c.deleting);
    EXPECT_EQ(row.Attempts, c.attempts);
  }
}

// The kept host states follow rows changed through other connections too, as the command line
// changes them beside the service: a second handle on the file has a pool of its own.
TEST(ManagedObjectsElsewhere, HostStatesFollowChangesMadeThroughAnotherHandle) {
  // Declared first and so destroyed last, after the handles on the file inside it.
  testing::TempDir dir;
  Database db = testing::OpenMigrated(dir.file("vyr.db"));
  auto repo = NewManagedObjectRepository(db);
  std::vector<ManagedObject> rows;
  for (const char* key : {"a.example", "b.example"}) {
    // Both rows share node 1 and source 7, so they make up a single host entry.
    rows.push_back(Desired(key, "{}"));
    ASSERT_OK(repo->Upsert(rows.back()));
    ASSERT_OK(repo->Done(rows.back()));
  }
  auto state = [&] {
    auto worst = repo->WorstStatePerHostAndNode();
    EXPECT_OK(worst.error());
    // "?" stands for anything but exactly one entry, an empty list included, which is what the
    // last check expects.
    return worst && worst->size() == 1 ? worst->front().State : std::string("?");
  };
  // Asked several times so that every pooled connection has read the database once.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(state(), "SYNCED");
  Database other = testing::OpenMigrated(dir.file("vyr.db"));
  auto elsewhere = NewManagedObjectRepository(other);
  ASSERT_OK(elsewhere->MarkDeletingBySource("proxy_host", 7));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(state(), "PENDING") << "asked " << i;
  // The row is read again because `Done` needs the copy to carry the deleting flag; with it, the
  // row is removed instead of becoming SYNCED.
  ASSERT_OK(elsewhere->Done(*FindOne<ManagedObject>(other, "WHERE \"key\" = 'a.example'")));
  ASSERT_OK(elsewhere->Done(*FindOne<ManagedObject>(other, "WHERE \"key\" = 'b.example'")));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(state(), "?") << "the rows are gone";
}

// Reconciler-like and planner-like threads on one file database: no busy or unique-index
// failures, and every SYNCED row holds the payload that was last applied to it.
TEST(ManagedObjectsStress, ReconcilersAndPlannersTogether) {
  testing::TempDir dir;
  Database db = testing::OpenMigrated(dir.file("vyr.db"));
  auto repo = NewManagedObjectRepository(db);
  // 8 nodes with 20 keys each make the 160 rows expected at the end.
  constexpr int kNodes = 8, kKeys = 20, kRounds = 30;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> errors;
  std::map<std::uint64_t, std::string> applied;  // row id → payload last applied
  // Worker threads only collect errors; the checks follow on the main thread after the joins.
  auto fail = [&](const errs::Error& e) {
    ++failures;
    std::lock_guard lock(mu);
    errors.push_back(e.text());
  };

  std::vector<std::thread> threads;
  // Both planners store the same keys on the same nodes, which makes them meet on the unique
  // index. Their payloads end in the planner's number, as in "r2-0" and "r2-1", so each one's
  // store changes what the other left.
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      for (int round = 0; round < kRounds; ++round) {
        for (int node = 1; node <= kNodes; ++node) {
          std::vector<ManagedObject> desired;
          for (int k = 0; k < kKeys; ++k)
            desired.push_back(Desired("k" + std::to_string(k),
                                      "r" + std::to_string(round % 3) + "-" + std::to_string(p), node));
          if (auto e = repo->StoreNode("proxy", node, desired); !e.ok()) fail(e);
        }
      }
    });
  }
  // One thread per node, so a given row is applied by one thread only and its entries in `applied`
  // follow the order of its reads.
  for (int node = 1; node <= kNodes; ++node) {
    threads.emplace_back([&, node] {
      while (!stop.load()) {
        auto rows = repo->PendingForNode("proxy", node);
        if (!rows) {
          fail(rows.error());
          continue;
        }
        for (const auto& r : *rows) {
          // Remember what is applied before recording it, as a node would hold it.
          {
            std::lock_guard lock(mu);
            applied[r.ID] = r.Payload;
          }
          // If a planner changed the payload since the read, this has no effect and reports no
          // error. The row stays PENDING, and a later pass applies the new payload and replaces
          // the entry in `applied`.
          if (auto e = repo->Done(r); !e.ok()) fail(e);
        }
        std::this_thread::yield();
      }
      // Drain what the planners left.
      for (int i = 0; i < 3; ++i) {
        auto rows = repo->PendingForNode("proxy", node);
        if (!rows) continue;
        for (const auto& r : *rows) {
          {
            std::lock_guard lock(mu);
            applied[r.ID] = r.Payload;
          }
          if (auto e = repo->Done(r); !e.ok()) fail(e);
        }
      }
    });
  }
  // The first two threads are the planners. They have to end before `stop` is set, or a reconciler
  // could finish its last passes while new PENDING rows are still being written.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  auto rows = repo->All();
  ASSERT_TRUE(rows);
  // No row may vanish or be doubled: both planners want the same keys throughout, so nothing is
  // ever marked deleting.
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kNodes * kKeys));
  for (const auto& r : *rows) {
    ASSERT_EQ(r.State, "SYNCED") << r.Key;
    // A `Done` that had settled a payload changed since the read would show here as a SYNCED row
    // whose payload differs from the one applied last.
    EXPECT_EQ(applied[r.ID], r.Payload) << r.Key;
  }
}

}  // namespace
}  // namespace vyr::storage::repositories
