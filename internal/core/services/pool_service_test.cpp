/*
 * Runs PoolService against the fixture's pool and host repositories, with a planner that counts
 * its calls and can be told to fail. Small helpers build inputs that are accepted as they stand,
 * and each test then bends the fields it cares about. Stored values are read back through Get or
 * List, so the tests compare what the repository kept and not only what the call returned.
 * Refusals are compared as text, the message key followed by its parameters. The planner's count
 * grows through a test, so a test that plans during its setup notes the count before checking a
 * later step.
 */
#include "internal/core/services/pool_service.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include "internal/core/services/publishing_test_support.hpp"

namespace vyr::core::services {
namespace {

using testing::Refusal;

// The defaults pass validation, and the untouched weight of 0 is stored as 100, so a case only has
// to spell out the value it wants refused.
MemberInput Member(std::string name, std::string address = "10.0.0.1", std::int64_t port = 8080) {
  MemberInput m;
  m.Name = std::move(name);
  m.Address = std::move(address);
  m.Port = port;
  return m;
}

// One member is supplied by default because a pool without members is refused; pass `{}` to get
// that refusal.
PoolInput Pool(std::string name, std::vector<MemberInput> members = {Member("web1")}) {
  PoolInput p;
  p.Name = std::move(name);
  p.Members = std::move(members);
  return p;
}

// `service` is initialised from the fixture's pointers while the object is constructed, before
// SetUp runs, so the base class must have filled `pools` and `planner` in its constructor.
struct PoolTest : testing::PublishingFixture {
  PoolService service{*pools, *planner};

  // This is a real Create: an input that answers "ok" stays stored and occupies its name for the
  // rest of the test.
  std::string RefusalOf(const PoolInput& input) { return Refusal(service.Create(input).error()); }

  // Writes the host through the repository, so no service rule applies to it. A failed assertion
  // leaves this helper only; the calling test goes on.
  void AddHostOnPool(const std::string& name, std::uint64_t poolID) {
    domain::ProxyHost h;
    h.Hostname = name;
    h.PoolID = poolID;
    h.AllSites = true;
    ASSERT_OK(hosts->Create(h));
  }
};

// The members are given as web2, web1 and come back sorted by name, so `in.Members[0]` is checked
// as `stored->Members[1]`.
TEST_F(PoolTest, StoresNormalisedPoolAndPlans) {
  PoolInput in = Pool("  web pool  ", {Member(" web2 ", " App.Example.COM "), Member("web1")});
  in.Description = "  front  ";
  in.HealthCheck = true;
  in.HealthCheckURI = "  /health  ";
  in.BackendProtocol = " https ";
  in.BackendTLSVerify = true;
  in.Options.TimeoutServerMs = 30000;
  in.Options.CookieName = " SRV ";
  // Zero stands for "not given" and becomes 100. The other member takes the largest accepted
  // values, 256 and 1000000; one more of either is refused in FirstFaultDecides.
  in.Members[0].Weight = 0;
  in.Members[0].MaxConn = 0;
  in.Members[1].Weight = 256;
  in.Members[1].Backup = true;
  in.Members[1].Maintenance = true;
  in.Members[1].MaxConn = 1000000;
  auto created = service.Create(in);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_OK(created->plan);
  EXPECT_EQ(planner->calls, 1);

  auto stored = service.Get(created->record.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Name, "web pool");
  EXPECT_EQ(stored->Description, "front");
  EXPECT_EQ(stored->Balance, "roundrobin");
  EXPECT_EQ(stored->HealthCheckURI, "/health");
  EXPECT_EQ(stored->BackendProtocol, "https");
  EXPECT_TRUE(stored->BackendTLSVerify);
  EXPECT_EQ(stored->TimeoutServerMs, 30000);
  EXPECT_EQ(stored->CookieName, " SRV ");  // options are stored as given
  ASSERT_EQ(stored->Members.size(), 2u);
  const auto& web1 = stored->Members[0];  // members come back by name
  const auto& web2 = stored->Members[1];
  EXPECT_EQ(web1.Name, "web1");
  EXPECT_EQ(web1.Weight, 256);
  EXPECT_TRUE(web1.Backup);
  EXPECT_TRUE(web1.Maintenance);
  EXPECT_EQ(web1.MaxConnections, 1000000);
  EXPECT_EQ(web2.Name, "web2");
  EXPECT_EQ(web2.Address, "App.Example.COM");  // the address keeps its capitals
  EXPECT_EQ(web2.Weight, 100);
}

// Several cases carry two faults, and the expected key pins which check runs first: name before
// balance, balance before the presence of members, members before the protocol, and the protocol
// before the backend options. Reordering the checks in the service changes the answers here.
TEST_F(PoolTest, FirstFaultDecides) {
  ASSERT_TRUE(service.Create(Pool("taken")).ok());
  // `p` is a copy, so each case can alter its own pool inside the table's initialiser.
  auto with = [](PoolInput p, auto change) {
    change(p);
    return p;
  };
  struct Case {
    PoolInput input;
    std::string want;
  } cases[] = {
      {Pool("x", {}), "errors.common.name_length"},
      {with(Pool(" taken "), [](auto& p) { p.Balance = "bogus"; }), "errors.pool.name_taken name=taken"},
      {with(Pool("p", {}), [](auto& p) { p.Balance = "LeastConn"; }), "errors.common.name_length"},
      {with(Pool("pp", {}), [](auto& p) { p.Balance = "LeastConn"; }), "errors.pool.balance_invalid balance=LeastConn"},
      {with(Pool("pp", {}), [](auto& p) { p.BackendProtocol = "ftp"; }), "errors.pool.members_required"},
      {Pool("pp", {Member("  ", "bad address"), Member("a")}), "errors.pool.member_name_required"},
      {Pool("pp", {Member("a", "bad address", 0)}), "errors.common.address_invalid address=bad address"},
      {Pool("pp", {Member("a", "10.0.0.1", 65536)}), "errors.pool.member_port_range name=a"},
      {with(Pool("pp", {Member(" a ", "10.0.0.1")}),
            [](auto& p) {
              // Both values are out of range, 257 by one and -1 below zero, and the weight is
              // reported first. The message names the member as "a", already trimmed.
              p.Members[0].Weight = 257;
              p.Members[0].MaxConn = -1;
            }),
       "errors.pool.member_weight_range name=a"},
      {with(Pool("pp", {Member("a")}), [](auto& p) { p.Members[0].Weight = -1; }),
       "errors.pool.member_weight_range name=a"},
      {with(Pool("pp", {Member("a")}), [](auto& p) { p.Members[0].MaxConn = 1000001; }),
       "errors.pool.member_maxconn_range name=a"},
      {with(Pool("pp", {Member("web1"), Member("web1 "), Member("", "")}), [](auto&) {}),
       "errors.pool.member_duplicate name=web1"},
      {with(Pool("pp", {Member("a")}),
            [](auto& p) {
              // The only member is a backup, which leaves no regular server. That is reported
              // before the unknown protocol.
              p.Members[0].Backup = true;
              p.BackendProtocol = "ftp";
            }),
       "errors.pool.all_backup"},
      {with(Pool("pp"),
            [](auto& p) {
              // The protocol is trimmed but not lower-cased, so "HTTPS" is refused although "
              // https " is accepted elsewhere. It also hides the 11 retries, which the next case
              // reports on their own.
              p.BackendProtocol = "HTTPS";
              p.Options.Retries = 11;
            }),
       "errors.common.target_protocol"},
      {with(Pool("pp"), [](auto& p) { p.Options.Retries = 11; }), "errors.backend.retries_range"},
      {with(Pool("pp"),
            [](auto& p) {
              // A line break inside the check URI is refused, and ahead of the bad protocol.
              p.HealthCheckURI = std::string("/h\nX-Injected: 1");
              p.BackendProtocol = "ftp";
            }),
       "errors.pool.health_check_uri_chars"},
  };
  // None of these inputs may pass, since the totals below count just the pool "taken" created at
  // the start.
  for (const auto& c : cases) EXPECT_EQ(RefusalOf(c.input), c.want) << c.want;
  EXPECT_EQ(planner->calls, 1);  // nothing refused was planned
  auto all = service.List();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);  // nor stored
}

// Member names are compared with their case, so web1 and Web1 may share a pool. One backup is fine
// as long as a regular member remains.
TEST_F(PoolTest, NamesAndBalances) {
  EXPECT_EQ(RefusalOf(Pool("web1 and Web1", {Member("web1"), Member("Web1")})), "ok");
  auto with = Pool("with backup", {Member("a"), Member("b")});
  with.Members[0].Backup = true;
  EXPECT_EQ(RefusalOf(with), "ok");
  for (const char* b : {"roundrobin", "leastconn", "source"}) {
    // Each accepted pool is stored, so the balance goes into the name to keep the loop from
    // failing on a taken name.
    auto p = Pool(std::string("balance ") + b);
    p.Balance = b;
    EXPECT_EQ(RefusalOf(p), "ok") << b;
  }
  // The balance is not trimmed, unlike the protocol: the leading blank makes it unknown and shows
  // up in the message.
  auto blank = Pool("blank balance");
  blank.Balance = " leastconn";
  EXPECT_EQ(RefusalOf(blank), "errors.pool.balance_invalid balance= leastconn");
  // Any text HAProxy can keep as written is a valid check URI; only lost bytes are refused.
  auto spaced = Pool("spaced uri");
  // Blanks, quotes, `#` and `$` have a meaning in HAProxy's configuration syntax, yet none of them
  // is a reason to refuse.
  spaced.HealthCheckURI = "/status?x=\"a b\"#top$";
  EXPECT_EQ(RefusalOf(spaced), "ok");
}

TEST_F(PoolTest, UpdateReplacesMembersAndDefaultsTLSVerify) {
  auto in = Pool("pool", {Member("a"), Member("b")});
  in.BackendTLSVerify = true;
  auto created = service.Create(in);
  ASSERT_TRUE(created.ok());
  // Member b is in the pool before and after the update. Its changed ID shows that the members are
  // written anew and not matched by name.
  const auto oldIDs = std::make_pair(created->record.Members[0].ID, created->record.Members[1].ID);

  // BackendTLSVerify is left unset here, after being true at creation, to show that an update does
  // not keep the old value.
  auto change = Pool("pool renamed", {Member("b", "10.0.0.2"), Member("c")});
  auto updated = service.Update(created->record.ID, change);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  auto stored = service.Get(created->record.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Name, "pool renamed");
  EXPECT_FALSE(stored->BackendTLSVerify);  // absent means false
  ASSERT_EQ(stored->Members.size(), 2u);
  EXPECT_EQ(stored->Members[0].Name, "b");
  EXPECT_EQ(stored->Members[0].Address, "10.0.0.2");
  EXPECT_NE(stored->Members[0].ID, oldIDs.second);
  EXPECT_EQ(stored->CreatedAt, created->record.CreatedAt);
  // Keeping its own name is no clash.
  EXPECT_TRUE(service.Update(created->record.ID, change).ok());
  EXPECT_TRUE(errs::Is(service.Update(9999, change).error(), storage::ErrNotFound()));
}

TEST_F(PoolTest, DeleteRefusedWhileHostsUseThePool) {
  auto used = service.Create(Pool("used"));
  auto unused = service.Create(Pool("unused"));
  ASSERT_TRUE(used.ok() && unused.ok());
  AddHostOnPool("a.example", used->record.ID);
  AddHostOnPool("b.example", used->record.ID);
  // Both Create calls have planned already, so later counts are measured from here.
  const int plans = planner->calls;

  // A refused deletion leaves the pool in place, so it can be repeated: once for the key and
  // count, once for the readable text.
  EXPECT_EQ(Refusal(service.Delete(used->record.ID)), "errors.pool.in_use count=2");
  EXPECT_EQ(service.Delete(used->record.ID).text(), "2 services still point to this pool");
  EXPECT_EQ(planner->calls, plans);

  auto list = service.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // "unused" was created second but sorts before "used", so index 1 is the pool with two hosts.
  EXPECT_EQ((*list)[0].Pool.Name, "unused");
  EXPECT_EQ((*list)[0].HostCount, 0);
  EXPECT_EQ((*list)[1].HostCount, 2);
  // The leading comma and closing brace in the pattern prove that host_count comes last, after
  // other members of the same object.
  EXPECT_NE(ToJSON((*list)[1]).find(R"(,"host_count":2})"), std::string::npos);
  EXPECT_EQ(ToJSON((*list)[1]).front(), '{');

  EXPECT_OK(service.Delete(unused->record.ID));
  EXPECT_EQ(planner->calls, plans + 1);
  EXPECT_TRUE(errs::Is(service.Delete(unused->record.ID), storage::ErrNotFound()));
}

// Create has a place for the planner's error beside the record and still succeeds. Delete returns
// just an error, so there the planner's failure is the result even though the pool is gone.
TEST_F(PoolTest, FailedPlanKeepsTheStoredChange) {
  planner->fail = errs::New("planner down");
  auto created = service.Create(Pool("kept"));
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->plan.text(), "planner down");
  EXPECT_NE(created->record.ID, 0u);
  EXPECT_TRUE(service.Get(created->record.ID).ok());
  EXPECT_EQ(service.Delete(created->record.ID).text(), "planner down");
  EXPECT_TRUE(errs::Is(service.Get(created->record.ID).error(), storage::ErrNotFound()));
}

}  // namespace
}  // namespace vyr::core::services
