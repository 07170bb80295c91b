/*
 * Checks the audit service against a real database and proxy host service: what Record stores, how
 * it behaves when the insert fails, and what RollbackHost restores or refuses. The fixture wires
 * the service to a logger that collects its lines, so a swallowed write error can still be
 * observed. Most tests make a host, file an entry holding its JSON, change or delete the host, and
 * then roll back. The last test passes the audit callbacks to the host service itself, to tie
 * entry and change together.
 */
#include "internal/core/services/audit_service.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <mutex>

#include "internal/core/domain/json.hpp"
#include "internal/core/services/publishing_test_support.hpp"
#include "internal/logging/logger.hpp"

namespace vyr::core::services {
namespace {

using testing::Refusal;

// Member order matters: hostService and logger are built before audit, which takes both, and
// logLines exists before the logger whose callback appends to it.
struct AuditTest : testing::PublishingFixture {
  domain::Site berlin = AddSite("berlin");
  ProxyHostService hostService{ProxyHostRepositories{*hosts, *pools, *sites, *certificates, *groups, *securityProfiles},
                               *planner};
  std::vector<std::string> logLines;
  std::shared_ptr<logging::Logger> logger = std::make_shared<logging::Logger>(logging::Level::Info,
                                                                              [this](std::string_view l) {
                                                                                logLines.emplace_back(l);
                                                                              });
  AuditService audit{db, *audits, hostService, logger};

  domain::ProxyHost Host(const ProxyHostInput& in) {
    auto r = hostService.Create(in);
    EXPECT_TRUE(r.ok()) << r.error().text();
    // On failure the expectation is recorded and an empty host returned, so the test goes on
    // instead of reading a missing result.
    return r.ok() ? r->record : domain::ProxyHost{};
  }
  // Records an entry the way the API does and returns its id.
  std::uint64_t Entry(std::string action, std::string entity, std::uint64_t id, std::string before) {
    audit.Record(nullptr, action, entity, id, std::move(before), "", "192.0.2.7");
    // Record returns nothing, so the id is read back from the newest entry: the list starts with
    // the newest, and the limit of 1 keeps just that one.
    auto newest = audits->FindAll("", 0, 1);
    EXPECT_TRUE(newest.ok() && !newest->empty());
    return newest.ok() && !newest->empty() ? (*newest)[0].ID : 0;
  }
};

// Fills lists, nested rules, switches and numbers alike, so a field lost on the way to JSON and
// back shows up in a rollback test.
ProxyHostInput Rich() {
  ProxyHostInput in;
  in.Hostname = "shop.example";
  in.Aliases = {"www.shop.example", "m.shop.example"};
  in.TargetAddress = "10.0.0.5";
  in.TargetPort = 8080;
  in.Headers = {{"request", "X-Env", "prod"}, {"response", "X-Frame-Options", "DENY"}};
  in.PathRules = {{"prefix", "/admin", "deny", 404}, {"exact", "/old", "redirect", 301, std::nullopt, "/new"}};
  in.HTTP2 = false;
  in.CacheEnabled = true;
  in.CacheTTLSeconds = 30;
  in.Options.TimeoutServerMs = 1234;
  return in;
}

TEST_F(AuditTest, RecordFillsTheEntry) {
  domain::User actor;
  actor.ID = 7;
  actor.Username = "alice";
  audit.Record(&actor, "create", "pool", 3, "", R"({"id":3})", "192.0.2.1");
  auto list = audit.List("pool", 3, 0);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  const auto& e = (*list)[0];
  EXPECT_EQ(e.UserID, 7u);
  EXPECT_EQ(e.Username, "alice");
  EXPECT_EQ(e.Action, "create");
  EXPECT_EQ(e.BeforeJSON, "");
  EXPECT_EQ(e.AfterJSON, R"({"id":3})");
  EXPECT_EQ(e.IP, "192.0.2.1");
  EXPECT_TRUE(audit.Get(e.ID).ok());
}

TEST_F(AuditTest, FailedWriteIsLoggedNotReported) {
  // Without its table the insert must fail, yet Record has no return value to show it; the log
  // line is the trace that remains.
  ASSERT_OK(db.Exec("DROP TABLE audit_entries"));
  audit.Record(nullptr, "delete", "proxy_host", 9, "{}", "", "");
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("level=WARN msg=\"could not write audit entry\" action=delete entity=proxy_host "
                             "entity_id=9 error="),
            std::string::npos)
      << logLines[0];
}

TEST_F(AuditTest, RollbackOfAnUpdateRestoresTheSameHost) {
  auto host = Host(Rich());
  // Taken before the update, since this text is what the rollback restores from.
  const std::string before = domain::ToJSON(host);
  auto changed = Rich();
  changed.Aliases = {"other.shop.example"};
  changed.Headers.clear();
  changed.PathRules.clear();
  changed.HTTP2 = true;
  changed.Options.TimeoutServerMs = 0;
  // Called without audit callbacks, so the host service files no entry; the helper below adds the
  // one to roll back.
  ASSERT_TRUE(hostService.Update(host.ID, changed).ok());
  const auto entry = Entry("update", "proxy_host", host.ID, before);

  ASSERT_OK(audit.RollbackHost(entry));
  auto restored = hostService.Get(host.ID);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->Aliases, host.Aliases);
  EXPECT_EQ(restored->HeaderEntries, host.HeaderEntries);
  EXPECT_EQ(restored->PathEntries, host.PathEntries);
  EXPECT_FALSE(restored->HTTP2);
  EXPECT_EQ(restored->CacheTTLSeconds, 30);
  EXPECT_EQ(restored->TimeoutServerMs, 1234);

  auto newest = audit.List("proxy_host", host.ID, 1);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->size(), 1u);
  const auto& rb = (*newest)[0];
  EXPECT_EQ(rb.Action, "rollback");
  EXPECT_FALSE(rb.UserID.has_value());
  EXPECT_EQ(rb.IP, "");
  domain::AuditEntry inner;
  // The rollback's before state parses as an audit entry, and its id leads back to the entry that
  // was rolled back.
  ASSERT_OK(domain::FromJSONText(rb.BeforeJSON, inner));
  EXPECT_EQ(inner.ID, entry);
  domain::ProxyHost after;
  ASSERT_OK(domain::FromJSONText(rb.AfterJSON, after));
  EXPECT_EQ(after.ID, host.ID);
}

TEST_F(AuditTest, RollbackOfADeletionCreatesTheHostAgain) {
  auto in = Rich();
  // The site and its override refer to a record that outlives the host, so both can be attached
  // again when the host is created anew.
  in.SiteIDs = {berlin.ID};
  in.Overrides = {{berlin.ID, "192.0.2.10", ""}};
  auto host = Host(in);
  // Filing the entry ahead of the deletion makes no difference: RollbackHost looks for the host
  // when it runs, not when the entry was written.
  const auto entry = Entry("delete", "proxy_host", host.ID, domain::ToJSON(host));
  ASSERT_OK(hostService.Delete(host.ID));

  ASSERT_OK(audit.RollbackHost(entry));
  auto all = hostService.List();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  const auto& again = (*all)[0];
  EXPECT_NE(again.ID, host.ID);
  EXPECT_EQ(again.Hostname, "shop.example");
  EXPECT_EQ(again.Aliases, host.Aliases);
  EXPECT_EQ(again.Paths.size(), 2u);
  ASSERT_EQ(again.Sites.size(), 1u);
  EXPECT_EQ(again.Sites[0].ID, berlin.ID);
  ASSERT_EQ(again.Overrides.size(), 1u);
  EXPECT_EQ(again.Overrides[0].IPv4, "192.0.2.10");
  EXPECT_FALSE(again.HTTP2);
}

TEST_F(AuditTest, RefusedRollbacks) {
  auto host = Host(Rich());
  const auto created = Entry("create", "proxy_host", host.ID, "");
  const auto user = Entry("update", "user", 1, R"({"id":1})");
  const auto garbage = Entry("update", "proxy_host", host.ID, "{not json");
  // Valid JSON, but an array: it parses as text and still cannot become a host, so it ends in the
  // same refusal as broken JSON.
  const auto notObject = Entry("update", "proxy_host", host.ID, "[1,2]");
  EXPECT_EQ(Refusal(audit.RollbackHost(created)), "errors.audit.no_before");
  EXPECT_EQ(Refusal(audit.RollbackHost(user)), "errors.audit.rollback_hosts_only entity=user");
  EXPECT_EQ(Refusal(audit.RollbackHost(garbage)), "errors.audit.before_unreadable");
  EXPECT_EQ(Refusal(audit.RollbackHost(notObject)), "errors.audit.before_unreadable");
  EXPECT_TRUE(errs::Is(audit.RollbackHost(99999), storage::ErrNotFound()));

  // A before state that no longer validates is refused with the host service's error.
  auto onPool = Rich();
  domain::BackendPool pool;
  pool.Name = "gone";
  pool.Members.push_back({.Name = "m", .Address = "10.0.0.1", .Port = 80});
  ASSERT_OK(pools->Create(pool));
  onPool.Hostname = "pooled.example";
  onPool.Aliases.clear();
  onPool.PoolID = pool.ID;
  onPool.TargetAddress = "";
  auto pooled = Host(onPool);
  const auto entry = Entry("delete", "proxy_host", pooled.ID, domain::ToJSON(pooled));
  ASSERT_OK(hostService.Delete(pooled.ID));
  // With host and pool both deleted, the rollback takes the create path, and the stored pool id no
  // longer names a pool.
  ASSERT_OK(pools->Delete(pool.ID));
  // Five entries by now: four from the top of the test and the one for the pooled host. A limit of
  // 0 lists up to 200, so none is cut off.
  const auto before = audits->FindAll("", 0, 0)->size();
  EXPECT_EQ(Refusal(audit.RollbackHost(entry)), "errors.host.pool_unknown");
  EXPECT_EQ(audits->FindAll("", 0, 0)->size(), before);  // no rollback entry

  // A failed plan after the restore is the rollback's error; the restored host stays stored,
  // and its entry was written with it.
  planner->fail = errs::New("plan failed");
  const auto update = Entry("update", "proxy_host", host.ID, domain::ToJSON(host));
  EXPECT_EQ(audit.RollbackHost(update).text(), "plan failed");
  auto all = audits->FindAll("", 0, 0);
  // One entry comes from the helper call after the failure was set up, the other from the
  // rollback: 5 + 2 = 7.
  ASSERT_EQ(all->size(), before + 2);
  EXPECT_EQ((*all)[0].Action, "rollback");
}

// The entry of a change is written in the change's transaction: a change that fails leaves no
// entry, and an entry that cannot be written leaves the change as it is.
TEST_F(AuditTest, TheEntryIsWrittenWithTheChange) {
  // The action is captured by value because the callbacks run after this lambda has returned and
  // its parameter is gone.
  auto hostEntry = [&](std::string action) {
    return ChangeAudit<domain::ProxyHost>{
        [&](const std::function<errs::Error()>& change) { return audit.InTransaction(change); },
        [&, action](const domain::ProxyHost& h) {
          audit.Record(nullptr, action, "proxy_host", h.ID, "", domain::ToJSON(h), "192.0.2.7");
        }};
  };
  auto created = hostService.Create(Rich(), hostEntry("create"));
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto entries = audit.List("proxy_host", created->record.ID, 0);
  // Finding the entry under the new host's id shows that the callback ran after the host was given
  // one.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].AfterJSON, domain::ToJSON(created->record));

  // A refused change keeps neither a host nor an entry.
  EXPECT_FALSE(hostService.Create(Rich(), hostEntry("create")).ok());
  EXPECT_EQ(audit.List("", 0, 0)->size(), 1u);
  EXPECT_EQ(hostService.List()->size(), 1u);

  // The audit table gone: the change is stored all the same and the failed write is logged.
  ASSERT_OK(db.Exec("DROP TABLE audit_entries"));
  auto changed = Rich();
  changed.TargetPort = 9090;
  auto updated = hostService.Update(created->record.ID, changed, hostEntry("update"));
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  EXPECT_EQ(hostService.Get(created->record.ID)->TargetPort, 9090);
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("could not write audit entry"), std::string::npos) << logLines[0];
}

}  // namespace
}  // namespace vyr::core::services
