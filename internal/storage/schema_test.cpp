#include "internal/storage/schema.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <map>
#include <set>

#include "internal/core/domain/records.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/query.hpp"
#include "internal/storage/records.hpp"

namespace vyr::storage {
namespace {

using core::domain::FieldType;
using core::domain::RecordDesc;
namespace dom = core::domain;

// `def` holds the default as SQL text, quotes included, and is empty when the column has none.
struct ColumnInfo {
  std::string type;
  bool notNull = false;
  std::string def;
  bool pk = false;
};

std::map<std::string, ColumnInfo> TableInfo(const Database& db, std::string_view table) {
  std::map<std::string, ColumnInfo> out;
  Query q(db, "PRAGMA table_info(\"" + std::string(table) + "\")");
  while (*q.next()) {
    std::string type = q.getText(2);
    for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out[q.getText(1)] = {type, q.getBool(3), q.getText(4), q.getInt(5) > 0};
  }
  return out;
}

struct IndexInfo {
  bool unique = false;
  bool partial = false;
  std::vector<std::string> columns;
};

// The names are collected first and the columns of each index are read afterwards. The result also
// holds indexes SQLite makes itself for keys, so the tests look indexes up by name and do not
// count them.
std::map<std::string, IndexInfo> Indexes(const Database& db, std::string_view table) {
  std::map<std::string, IndexInfo> out;
  {
    Query q(db, "PRAGMA index_list(\"" + std::string(table) + "\")");
    while (*q.next()) out[q.getText(1)] = {q.getBool(2), q.getBool(4), {}};
  }
  for (auto& [name, info] : out) {
    Query q(db, "PRAGMA index_info(\"" + name + "\")");
    while (*q.next()) info.columns.push_back(q.getText(2));
  }
  return out;
}

struct ForeignKey {
  std::string table;
  std::string onDelete;
};

// Keyed by the referring column, so it shows one foreign key for each column.
std::map<std::string, ForeignKey> ForeignKeys(const Database& db, std::string_view table) {
  std::map<std::string, ForeignKey> out;
  Query q(db, "PRAGMA foreign_key_list(\"" + std::string(table) + "\")");
  while (*q.next()) out[q.getText(3)] = {q.getText(2), q.getText(6)};
  return out;
}

// The fixed order makes two results comparable as strings. Only definitions are covered, so a
// change to rows does not show here.
std::string Schema(const Database& db) {
  std::string out;
  Query q(db, "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
  while (*q.next()) out += q.getText(0) + "|" + q.getText(1) + "|" + q.getText(2) + "|" + q.getText(3) + "\n";
  return out;
}

// Repeats the mapping of SQLType on purpose of comparison: a change to one must be made in the
// other, or the test below fails.
std::string ExpectedType(const dom::FieldDesc& f) {
  switch (f.type) {
    case FieldType::Bool: return "numeric";
    case FieldType::Text: return "text";
    case FieldType::Time:
    case FieldType::OptTime: return "datetime";
    default: return "integer";
  }
}

TEST(Schema, TablesColumnsIndexesAndKeysFollowTheDescriptions) {
  testing::TempDir dir;
  Database db = testing::OpenMigrated(dir.file("vyr.db"));
  // A new record description must raise this number, and the table count near the end of the test
  // with it.
  ASSERT_EQ(dom::AllTables().size(), 26u);
  for (const RecordDesc* d : dom::AllTables()) {
    SCOPED_TRACE(std::string(d->table));
    auto cols = TableInfo(db, d->table);
    auto idx = Indexes(db, d->table);
    auto fks = ForeignKeys(db, d->table);
    std::size_t stored = 0;
    for (const auto& f : d->fields) {
      if (!f.stored()) continue;
      ++stored;
      SCOPED_TRACE(std::string(f.column));
      // Stops the test here if the column is missing; the lookup that follows would otherwise
      // insert an empty entry and blur the later size check.
      ASSERT_TRUE(cols.count(std::string(f.column)));
      const auto& c = cols[std::string(f.column)];
      EXPECT_EQ(c.type, ExpectedType(f));
      EXPECT_EQ(c.pk, f.role == dom::ColumnRole::PrimaryKey);
      EXPECT_EQ(c.notNull, f.has(dom::NotNull));
      if (f.defaultValue) {
        // SQLite reports a default as it was written, so the text default PENDING reads back as
        // 'PENDING' with its quotes, while a number or boolean reads back bare.
        std::string want = f.type == FieldType::Text ? "'" + std::string(f.defaultValue) + "'" : f.defaultValue;
        EXPECT_EQ(c.def, want);
      } else {
        // These tables were created whole by ColumnDef, which adds no default of its own. Zero
        // values appear only in columns added later.
        EXPECT_EQ(c.def, "");
      }
      if (f.has(dom::Index) || f.has(dom::Unique)) {
        std::string name = "idx_" + std::string(d->table) + "_" + std::string(f.column);
        ASSERT_TRUE(idx.count(name));
        EXPECT_EQ(idx[name].unique, f.has(dom::Unique));
        EXPECT_EQ(idx[name].partial, !f.uniqueWhere.empty());
        EXPECT_EQ(idx[name].columns, std::vector<std::string>{std::string(f.column)});
      }
      if (!f.references.empty()) {
        ASSERT_TRUE(fks.count(std::string(f.column)));
        EXPECT_EQ(fks[std::string(f.column)].table, f.references);
        // SQLite reports NO ACTION for a key that was declared without an ON DELETE clause.
        EXPECT_EQ(fks[std::string(f.column)].onDelete, f.onDelete.empty() ? "NO ACTION" : std::string(f.onDelete));
      } else {
        EXPECT_FALSE(fks.count(std::string(f.column)));
      }
    }
    // Together with the lookups above, this shows that the table has no column beyond the stored
    // fields.
    EXPECT_EQ(cols.size(), stored);
    for (const auto& i : d->indexes) {
      ASSERT_TRUE(idx.count(std::string(i.name)));
      EXPECT_EQ(idx[std::string(i.name)].unique, i.unique);
      EXPECT_EQ(idx[std::string(i.name)].columns.size(), i.columns.size());
    }
    for (const auto& j : d->joins) {
      auto jc = TableInfo(db, j.table);
      // A join table has just its two key columns, and both must belong to the primary key.
      EXPECT_EQ(jc.size(), 2u);
      EXPECT_TRUE(jc[std::string(j.ownerColumn)].pk);
      EXPECT_TRUE(jc[std::string(j.otherColumn)].pk);
      auto jf = ForeignKeys(db, j.table);
      EXPECT_EQ(jf[std::string(j.ownerColumn)].table, j.ownerTable);
      EXPECT_EQ(jf[std::string(j.otherColumn)].table, j.otherTable);
    }
  }
  // sqlite_sequence is left out because SQLite creates it for AUTOINCREMENT. Of the 29 tables, 26
  // come from the descriptions, which leaves 3 join tables.
  auto tables = ScalarInt(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'");
  EXPECT_EQ(*tables, 29);
  // A missing index would give a fresh entry with `unique` false, so this line also fails if the
  // index is absent.
  EXPECT_TRUE(Indexes(db, "proxy_hosts")["idx_proxy_hosts_hostname_port"].unique);
  // Compares the order as well as the names, since order decides which queries an index can serve.
  EXPECT_EQ(Indexes(db, "managed_objects")["idx_managed_object"].columns,
            (std::vector<std::string>{"node_kind", "node_id", "kind", "key"}));
}

TEST(Schema, SecondMigrateChangesNothing) {
  testing::TempDir dir;
  Database db = testing::OpenMigrated(dir.file("vyr.db"));
  // OpenMigrated has already run Migrate once, so the call below is the second run.
  std::string before = Schema(db);
  ASSERT_OK(Migrate(db));
  EXPECT_EQ(Schema(db), before);
}

// A database as an older release left it: the unique host-name index, sites with the old
// address column, a users table without `language` and with a full unique e-mail index.
void MakeLegacy(const Database& db) {
  // Gives each kind of step in Migrate something to do: an index and a column to drop, columns to
  // add, and an e-mail index to rebuild. The rows are there to show that the data survives. The
  // sites are inserted without a failover threshold, so they hold the table's default of 30.
  ASSERT_OK(db.Exec(R"sql(
    CREATE TABLE sites (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime,
      name text NOT NULL, description text, failover_mode text DEFAULT 'active_active',
      failover_threshold_seconds integer DEFAULT 30, grace_period_seconds integer DEFAULT 300,
      emergency_site_id integer, failover_active numeric, failover_since datetime, public_addresses text);
    CREATE UNIQUE INDEX idx_sites_name ON sites(name);
    INSERT INTO sites (name, description, public_addresses) VALUES ('berlin', 'main', '1.2.3.4'), ('bonn', '', '');
    CREATE TABLE proxy_hosts (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime,
      hostname text NOT NULL, custom_port integer, enabled numeric);
    CREATE UNIQUE INDEX idx_proxy_hosts_hostname ON proxy_hosts(hostname);
    INSERT INTO proxy_hosts (hostname, custom_port, enabled) VALUES ('a.example', 0, 1);
    CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime,
      username text NOT NULL, email text, password_hash text NOT NULL, first_name text, last_name text,
      is_system numeric DEFAULT false, active numeric DEFAULT true, last_login_at datetime, totp_secret text,
      totp_enabled numeric);
    CREATE UNIQUE INDEX idx_users_username ON users(username);
    CREATE UNIQUE INDEX idx_users_email ON users(email);
    INSERT INTO users (username, email, password_hash, active) VALUES ('old', 'old@x', 'h', 1);
  )sql"));
}

TEST(Schema, LegacyDatabaseIsCleanedAndExtendedKeepingItsRows) {
  testing::TempDir dir;
  auto opened = Open(dir.file("vyr.db"));
  ASSERT_TRUE(opened);
  Database db = *opened;
  MakeLegacy(db);
  ASSERT_OK(Migrate(db));
  // The second run must find nothing to change when the start was an old database, not only when
  // it was a new one.
  std::string after = Schema(db);
  ASSERT_OK(Migrate(db));
  EXPECT_EQ(Schema(db), after);

  EXPECT_FALSE(TableInfo(db, "sites").count("public_addresses"));
  EXPECT_FALSE(Indexes(db, "proxy_hosts").count("idx_proxy_hosts_hostname"));
  EXPECT_TRUE(Indexes(db, "proxy_hosts").count("idx_proxy_hosts_hostname_port"));
  EXPECT_TRUE(TableInfo(db, "users").count("language"));
  EXPECT_TRUE(TableInfo(db, "proxy_hosts").count("http2"));
  // The old index had the same name and column but covered all rows. EnsureIndex sees that the
  // partial flag differs, drops it and creates it with the condition.
  EXPECT_TRUE(Indexes(db, "users")["idx_users_email"].partial);

  auto sites = FindMany<dom::Site>(db, "ORDER BY id");
  ASSERT_TRUE(sites);
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ((*sites)[0].Name, "berlin");
  EXPECT_EQ((*sites)[0].Description, "main");
  // Comes from the default in the old table definition, so it shows that dropping a column left
  // the other values alone.
  EXPECT_EQ((*sites)[0].FailoverThresholdSeconds, 30);
  auto users = FindMany<dom::User>(db, "");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Username, "old");
  EXPECT_EQ((*users)[0].Email, "old@x");
  EXPECT_EQ((*users)[0].Language, "");
  auto hosts = FindMany<dom::ProxyHost>(db, "");
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0].Hostname, "a.example");
  // The added column takes its default in existing rows.
  EXPECT_TRUE((*hosts)[0].HTTP2);
}

// A partial index an older release made with another condition is made again with the
// condition queries name now (a query forcing the index fails against the old one).
TEST(Schema, PartialIndexWithAnOlderConditionIsMadeAgain) {
  testing::TempDir dir;
  Database db = testing::OpenMigrated(dir.file("vyr.db"));
  // The replacement is partial too, so the partial flag cannot reveal the difference; the text of
  // the condition has to.
  ASSERT_OK(
      db.Exec("DROP INDEX idx_managed_objects_unsettled; CREATE INDEX idx_managed_objects_unsettled ON "
              "managed_objects(node_kind, node_id, kind, key) WHERE (deleting = 1)"));
  ASSERT_OK(Migrate(db));
  std::string sql;
  {
    // The block ends this query before Migrate runs again, so no read is open while the schema may
    // change.
    Query q(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_managed_objects_unsettled'");
    auto row = q.next();
    ASSERT_OK(row);
    ASSERT_TRUE(*row);
    sql = q.getText(0);
  }
  // The leading " WHERE " matches the way EnsureIndex writes the clause, which SameCondition
  // relies on as well.
  EXPECT_NE(sql.find(std::string(" WHERE ") + std::string(dom::kUnsettledObjects)), std::string::npos) << sql;
  const std::string before = Schema(db);
  ASSERT_OK(Migrate(db));
  EXPECT_EQ(Schema(db), before);
}

TEST(Schema, NotNullColumnAddedToFilledTableTakesTheZeroValue) {
  testing::TempDir dir;
  Database db = *Open(dir.file("vyr.db"));
  // The table lacks `kind` and `state` but already holds a row. SQLite refuses to add a NOT NULL
  // column without a non-null default, so Migrate succeeds only if AddedColumnDef supplies one.
  ASSERT_OK(
      db.Exec("CREATE TABLE managed_objects (id integer PRIMARY KEY AUTOINCREMENT, node_kind text NOT NULL, "
              "node_id integer NOT NULL, key text NOT NULL); "
              "INSERT INTO managed_objects (node_kind, node_id, key) VALUES ('proxy', 1, 'k')"));
  ASSERT_OK(Migrate(db));
  auto rows = FindMany<dom::ManagedObject>(db, "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // No default is declared for this column, so the row gets the zero value for text. The state
  // below takes its declared default instead, and the key keeps what was inserted.
  EXPECT_EQ((*rows)[0].Kind, "");
  EXPECT_EQ((*rows)[0].State, "PENDING");
  EXPECT_EQ((*rows)[0].Key, "k");
}

}  // namespace
}  // namespace vyr::storage
