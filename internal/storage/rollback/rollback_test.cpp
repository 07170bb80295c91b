/*
 * Runs the rollback command against real database files in temporary directories and checks exit
 * status, printed text and stored rows. The fixture prepares one host with a site, lists and an
 * override; the tests then change, delete or disable it and call the command. Most stored results
 * are read through the sqlite3 shell, which must be installed, so that a fault shared by the
 * repositories' writing and reading code cannot hide itself. The last test works without the
 * fixture, because it needs a directory that has no database.
 */
#include "internal/storage/rollback/rollback.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <cstdio>
#include <sstream>
#include <tuple>

#include "internal/core/domain/json.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/records.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/identity.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::storage::rollback {
namespace {

namespace domain = core::domain;
namespace repos = repositories;

// Asks the sqlite3 command-line shell, independent of VYR's own reading code.
std::string SQL(const std::string& db, const std::string& query) {
  // The query stands in double quotes for the shell, so it may contain single quotes, as in
  // 'route', but no double quotes, dollar signs or backticks. Error output is joined to the
  // result, so a failing query shows up in the comparison instead of looking like an empty answer.
  std::string cmd = "sqlite3 -batch '" + db + "' \"" + query + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  // Longer lines arrive in several pieces and are joined again by the appending loop.
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Each test gets a fresh fixture object, and with it its own directory and database file. The
// constructor opens the database before SetUp fills it.
class Rollback : public ::testing::Test {
 protected:
  void SetUp() override {
    domain::Site s;
    s.Name = "berlin";
    // The site is stored first, because the host's link and its override both need the site's id.
    ASSERT_OK(repos::NewSiteRepository(db)->Create(s));
    site = s;
    domain::ProxyHost h;
    h.Hostname = "app.example";
    h.Enabled = true;
    h.TargetAddress = "10.0.0.5";
    h.TargetPort = 8080;
    h.SetAliasList(std::vector<std::string>{"www.app.example"});
    h.SetHeaderList(std::vector<domain::HostHeader>{{"response", "X-Frame-Options", "DENY"}});
    h.SetPathList(std::vector<domain::PathRule>{
        {.Match = "prefix", .Path = "/admin", .Action = "deny", .Status = 403}});
    h.Sites = {site};
    h.Overrides = {domain::ProxyHostOverride{.SiteID = site.ID, .IPv4 = "192.0.2.1"}};
    ASSERT_OK(hosts->Create(h));
    // The host is read back so that original matches the stored row, including its id. The tests
    // use it both as the audit snapshot and as the starting point for changes.
    auto loaded = hosts->FindByID(h.ID);
    original = *loaded;
  }

  // The audit entry the API writes for an update: the host before, as its JSON.
  void AuditUpdate(const domain::ProxyHost& before, const std::string& action = "update") {
    domain::AuditEntry e;
    e.Action = action;
    e.Entity = "proxy_host";
    e.EntityID = before.ID;
    // The snapshot has to carry the hostname and the id: RollbackHost compares the first and
    // updates the row named by the second.
    e.BeforeJSON = domain::ToJSON(before);
    ASSERT_OK(repos::NewAuditRepository(db)->Create(e));
  }

  // Both streams are emptied first, so the checks after a call see only that call's output. The
  // callers all pass -data, so the made-up executable path does not decide where the database is
  // looked for.
  int Cmd(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return Command(args, "/nowhere/vyr", out, err);
  }

  // The order of these members matters: path is built from dir, and db is destroyed before dir, so
  // the handle is released before the directory object goes.
  testing::TempDir dir;
  std::string path = dir.file("vyr.db");
  Database db;
  std::shared_ptr<repos::ProxyHostRepository> hosts;
  domain::Site site;
  domain::ProxyHost original;
  std::ostringstream out, err;

 public:
  Rollback() {
    db = testing::OpenMigrated(path);
    hosts = repos::NewProxyHostRepository(db);
  }
};

// The snapshot is recorded before the change, as the API would do it. The change then replaces the
// port and empties the lists, links and overrides, so the expected values can only come back from
// the audit entry.
TEST_F(Rollback, RestoresColumnsListsLinksAndOverrides) {
  AuditUpdate(original);
  domain::ProxyHost changed = original;
  changed.TargetPort = 9999;
  changed.SetAliasList(std::vector<std::string>{});
  changed.SetHeaderList(std::vector<domain::HostHeader>{});
  changed.SetPathList(std::vector<domain::PathRule>{});
  std::vector<domain::ProxyHostOverride> none;
  ASSERT_OK(hosts->Update(changed, {}, none));

  ASSERT_EQ(Cmd({"-data", dir.path().string(), "-host", "app.example"}), 0) << err.str();
  EXPECT_EQ(out.str().rfind("service \"app.example\" has been rolled back to the state of ", 0), 0u) << out.str();
  // The shell separates columns with a bar, so port and aliases are compared as one line.
  EXPECT_EQ(SQL(path, "SELECT target_port, alias_hostnames FROM proxy_hosts"), "8080|[\"www.app.example\"]");
  EXPECT_EQ(SQL(path, "SELECT header_entries FROM proxy_hosts"),
            "[{\"direction\":\"response\",\"name\":\"X-Frame-Options\",\"value\":\"DENY\"}]");
  EXPECT_EQ(SQL(path, "SELECT path_entries FROM proxy_hosts"),
            "[{\"match\":\"prefix\",\"path\":\"/admin\",\"action\":\"deny\",\"status\":403}]");
  EXPECT_EQ(SQL(path, "SELECT count(*) FROM proxy_host_sites"), "1");
  EXPECT_EQ(SQL(path, "SELECT ipv4 FROM proxy_host_overrides"), "192.0.2.1");
  // Still one row: the existing host was updated and no second one was added beside it.
  EXPECT_EQ(SQL(path, "SELECT count(*) FROM proxy_hosts"), "1");
}

// HTTP/2 is switched off and saved before the snapshot is taken. The 0 expected at the end shows
// that recreation keeps the stored setting instead of applying a creation default.
TEST_F(Rollback, RecreatesADeletedHostUnderANewID) {
  original.HTTP2 = false;
  auto overrides = original.Overrides;
  ASSERT_OK(hosts->Update(original, original.Sites, overrides));
  AuditUpdate(original, "delete");
  ASSERT_OK(hosts->Delete(original.ID));
  ASSERT_EQ(Cmd({"-data", dir.path().string(), "-host", "app.example"}), 0) << err.str();
  EXPECT_EQ(out.str(), "service \"app.example\" was deleted and has been recreated from the audit log\n");
  // The ids are compared inside the query, so the new id need not be known: the leading 1 means
  // that it differs from the old one.
  EXPECT_EQ(SQL(path, "SELECT id <> " + std::to_string(original.ID) + ", hostname, alias_hostnames FROM proxy_hosts"),
            "1|app.example|[\"www.app.example\"]");
  EXPECT_EQ(SQL(path, "SELECT http2, target_port FROM proxy_hosts"), "0|8080");
  EXPECT_EQ(SQL(path, "SELECT count(*) FROM proxy_host_overrides"), "1");
}

// The host exists, but its only audit entry describes a creation and has no before-state, so there
// is nothing to go back to.
TEST_F(Rollback, PassesOverEntriesWithoutBeforeStateAndOtherNames) {
  domain::AuditEntry create;
  create.Action = "create";
  create.Entity = "proxy_host";
  create.EntityID = original.ID;
  ASSERT_OK(repos::NewAuditRepository(db)->Create(create));
  EXPECT_EQ(Cmd({"-data", dir.path().string(), "-host", "app.example"}), 1);
  // The leading space in the expected text follows the time stamp that begins the line.
  EXPECT_NE(err.str().find(" no audit state found for \"app.example\"\n"), std::string::npos) << err.str();
  EXPECT_EQ(Cmd({"-data", dir.path().string(), "-host", "App.example"}), 1);
  // No row has this name, so the wider search over the entries of all hosts runs and also ends
  // without a match.
  EXPECT_EQ(Cmd({"-data", dir.path().string(), "-host", "unknown.example"}), 1);
  EXPECT_NE(err.str().find("no audit state found for \"unknown.example\""), std::string::npos);
}

// Three objects share one source id, but only the route comes from a proxy host. Marking by id
// alone would also delete the error page and the IP group, which other hosts still use.
TEST_F(Rollback, DisableSwitchesTheHostOffAndMarksItsObjects) {
  auto objects = repos::NewManagedObjectRepository(db);
  domain::ManagedObject m;
  m.NodeKind = "proxy";
  m.NodeID = 1;
  m.Kind = "route";
  m.Key = "app.example";
  m.SourceKind = "proxy_host";
  m.SourceID = original.ID;
  ASSERT_OK(objects->Upsert(m));
  // Objects every host shares, of records that have the host's id too.
  for (const auto& [kind, key, source] : {std::tuple{"error_page", "vyr_err_unauthorized.http", "error_profile"},
                                          std::tuple{"ipgroup", "office", "ipgroup"}}) {
    domain::ManagedObject shared = m;
    // The copy must not carry over an id that m received when it was stored, or it could be taken
    // for the same object.
    shared.ID = 0;
    shared.Kind = kind;
    shared.Key = key;
    shared.SourceKind = source;
    ASSERT_OK(objects->Upsert(shared));
  }
  // Both options are given, and the name after -host does not exist. Status 0 therefore shows that
  // disabling wins and the other option is not looked at.
  ASSERT_EQ(Cmd({"-data", dir.path().string(), "-disable-host", "app.example", "-host", "ignored"}), 0) << err.str();
  EXPECT_EQ(out.str(), "service \"app.example\" is disabled; its routes are removed on the next reconcile\n");
  EXPECT_EQ(SQL(path, "SELECT enabled, alias_hostnames FROM proxy_hosts"), "0|[\"www.app.example\"]");
  // The marked row stays in the table, flagged and pending, until the reconcile deals with it.
  EXPECT_EQ(SQL(path, "SELECT deleting, state FROM managed_objects WHERE kind = 'route'"), "1|PENDING");
  EXPECT_EQ(SQL(path, "SELECT count(*) FROM managed_objects WHERE deleting = 0"), "2");
  // Disabling must not cost the host its settings: the override, like the aliases above, is still
  // there for switching it on again.
  EXPECT_EQ(SQL(path, "SELECT count(*) FROM proxy_host_overrides"), "1");
  EXPECT_EQ(Cmd({"-data", dir.path().string(), "-disable-host", "nope"}), 1);
  EXPECT_NE(err.str().find("no service named \"nope\" found"), std::string::npos);
}

// Goes through the exit statuses in turn: 1 without a host option, 0 for help, 2 for an undefined
// option and 1 for a missing database.
TEST(RollbackCommand, OptionsAndAMissingDatabase) {
  testing::TempDir dir;
  std::ostringstream out, err;
  EXPECT_EQ(Command({}, "/x/vyr", out, err), 1);
  // The usage text comes first and the time-stamped error after it, so the heading is expected at
  // position 0 and the message merely somewhere later.
  EXPECT_EQ(err.str().rfind("vyr rollback — emergency access when the web interface is unreachable\n", 0), 0u);
  EXPECT_NE(err.str().find(" specify either --host or --disable-host\n"), std::string::npos);
  err.str("");
  EXPECT_EQ(Command({"-h"}, "/x/vyr", out, err), 0);
  EXPECT_NE(err.str().find("-disable-host"), std::string::npos);
  EXPECT_EQ(Command({"-bogus"}, "/x/vyr", out, err), 2);
  err.str("");
  EXPECT_EQ(Command({"-data", dir.path().string(), "-host", "unknown.example"}, "/x/vyr", out, err), 1);
  EXPECT_NE(err.str().find("open database (" + dir.file("vyr.db") + "): no database file at this path"),
            std::string::npos)
      << err.str();
  // The failed call must not leave an empty database behind, which a later start could take for
  // the real one.
  EXPECT_FALSE(std::filesystem::exists(dir.file("vyr.db")));
  // Without -data the database is looked for beside the executable.
  err.str("");
  // The executable is placed in the temporary directory by name only; no such file is needed,
  // since just the path is cut at its last slash. The error then names vyr.db in that directory.
  EXPECT_EQ(Command({"-host", "x"}, dir.file("vyr"), out, err), 1);
  EXPECT_NE(err.str().find(dir.file("vyr.db")), std::string::npos) << err.str();
}

}  // namespace
}  // namespace vyr::storage::rollback
