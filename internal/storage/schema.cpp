#include "internal/storage/schema.hpp"

#include <set>
#include <string>
#include <vector>

#include "internal/core/domain/records.hpp"
#include "internal/storage/query.hpp"

namespace vyr::storage {

using core::domain::ColumnRole;
using core::domain::FieldDesc;
using core::domain::FieldType;
using core::domain::RecordDesc;

namespace {

// The name goes in as it stands, so it must not contain a double quote itself.
std::string Q(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string SQLType(const FieldDesc& f) {
  switch (f.type) {
    case FieldType::Bool: return "numeric";
    case FieldType::Text: return "text";
    case FieldType::Time:
    case FieldType::OptTime: return "datetime";
    default: return "integer";
  }
}

// DDL cannot take bound parameters, so defaults are written into the statement. Text is quoted
// with inner quotes doubled, so it's becomes 'it''s'; other types are copied as they are and must
// already be valid SQL.
std::string Literal(const FieldDesc& f, std::string_view v) {
  if (f.type != FieldType::Text) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Used by AddedColumnDef for a NOT NULL column whose description gives no default.
std::string ZeroLiteral(const FieldDesc& f) {
  switch (f.type) {
    case FieldType::Text: return "''";
    case FieldType::Time: return "'0001-01-01 00:00:00+00:00'";
    default: return "0";
  }
}

std::string References(const FieldDesc& f) {
  std::string s = "REFERENCES " + Q(f.references) + "(\"id\")";
  if (!f.onDelete.empty()) s += " ON DELETE " + std::string(f.onDelete);
  return s;
}

// The column as created with its table.
std::string ColumnDef(const FieldDesc& f) {
  // The key returns early, so the field's flags and default play no part. AUTOINCREMENT keeps ids
  // of deleted rows from being used again and makes SQLite create its sqlite_sequence table.
  if (f.role == ColumnRole::PrimaryKey) return Q(f.column) + " integer PRIMARY KEY AUTOINCREMENT";
  std::string s = Q(f.column) + " " + SQLType(f);
  if (f.has(core::domain::NotNull)) s += " NOT NULL";
  if (f.defaultValue) s += " DEFAULT " + Literal(f, f.defaultValue);
  return s;
}

// The column as added to an existing table: SQLite needs a non-null default for NOT NULL,
// and a NULL default for a reference; existing rows take the default.
std::string AddedColumnDef(const FieldDesc& f) {
  std::string s = Q(f.column) + " " + SQLType(f);
  bool notNull = f.has(core::domain::NotNull);
  // The reference is written inline because ADD COLUMN takes no table constraint. This path
  // returns before the NOT NULL step, so a reference added later stays nullable.
  if (!f.references.empty()) {
    if (f.defaultValue) s += " DEFAULT " + Literal(f, f.defaultValue);
    return s + " " + References(f);
  }
  if (notNull) s += " NOT NULL";
  // A declared default wins over the zero value. A NOT NULL text column "kind" without one becomes
  // "kind" text NOT NULL DEFAULT ''; a nullable column without one leaves NULL in the existing
  // rows.
  if (f.defaultValue) s += " DEFAULT " + Literal(f, f.defaultValue);
  else if (notNull) s += " DEFAULT " + ZeroLiteral(f);
  return s;
}

// Column order counts, since EnsureIndex compares the lists in order. An empty `where` means the
// index covers every row.
struct WantedIndex {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::string where;
};

// Flagged fields get a derived name, so email in users gives idx_users_email. A field with both
// flags yields one index, a unique one. Changing the name pattern would leave the old indexes in
// place beside the new ones.
std::vector<WantedIndex> WantedIndexes(const RecordDesc& d) {
  std::vector<WantedIndex> out;
  for (const auto& f : d.fields) {
    if (!f.stored() || !(f.has(core::domain::Index) || f.has(core::domain::Unique))) continue;
    out.push_back({"idx_" + std::string(d.table) + "_" + std::string(f.column),
                   {std::string(f.column)},
                   f.has(core::domain::Unique),
                   std::string(f.uniqueWhere)});
  }
  for (const auto& i : d.indexes) {
    WantedIndex w{std::string(i.name), {}, i.unique, std::string(i.where)};
    for (auto c : i.columns) w.columns.emplace_back(c);
    out.push_back(std::move(w));
  }
  return out;
}

errs::Result<bool> TableExists(const Database& db, std::string_view table) {
  Query q(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(table);
  VYR_ASSIGN_OR_RETURN(auto row, q.next());
  return row && q.getInt(0) > 0;
}

errs::Result<std::set<std::string>> Columns(const Database& db, std::string_view table) {
  Query q(db, "PRAGMA table_info(" + Q(table) + ")");
  std::set<std::string> out;
  for (;;) {
    VYR_ASSIGN_OR_RETURN(auto row, q.next());
    if (!row) return out;
    out.insert(q.getText(1));
  }
}

struct ExistingIndex {
  bool unique = false;
  bool partial = false;
  std::vector<std::string> columns;
  std::string sql;  // as created
};

// Looks only among the indexes of `table` and returns nullopt if the name is not there. Each query
// sits in its own block so that it ends before the next begins.
errs::Result<std::optional<ExistingIndex>> FindIndex(const Database& db, std::string_view table,
                                                     std::string_view name) {
  std::optional<ExistingIndex> found;
  {
    Query q(db, "PRAGMA index_list(" + Q(table) + ")");
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) break;
      if (q.getText(1) == name) found = ExistingIndex{q.getBool(2), q.getBool(4), {}};
    }
  }
  if (!found) return found;
  {
    Query q(db, "PRAGMA index_info(" + Q(name) + ")");
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) break;
      // index_info returns rows in key order, which keeps the list comparable with the wanted one.
      found->columns.push_back(q.getText(2));
    }
  }
  // SQLite stores NULL as the statement of an index it made itself for a key or UNIQUE constraint,
  // hence the coalesce.
  Query q(db, "SELECT coalesce(\"sql\", '') FROM \"sqlite_master\" WHERE \"type\" = 'index' AND \"name\" = ?");
  q.bind(name);
  VYR_ASSIGN_OR_RETURN(auto row, q.next());
  if (row) found->sql = q.getText(0);
  return found;
}

// True when the stored statement of a partial index ends with `where` as this code writes it.
bool SameCondition(const ExistingIndex& e, const std::string& where) {
  // EnsureIndex has already compared the partial flag, so nothing is left to check here. Otherwise
  // the match is by text: a condition that differs only in spacing also causes a rebuild.
  if (where.empty()) return true;
  const std::string tail = " WHERE " + where;
  return e.sql.size() >= tail.size() && e.sql.compare(e.sql.size() - tail.size(), tail.size(), tail) == 0;
}

// SQLite cannot alter an index, so a differing one is dropped and created again. Creating a unique
// index fails if existing rows hold duplicates, and that error is returned. Index names are shared
// by the whole database, so a name in use on another table makes the CREATE fail.
errs::Error EnsureIndex(const Database& db, std::string_view table, const WantedIndex& w) {
  VYR_ASSIGN_OR_RETURN(auto existing, FindIndex(db, table, w.name));
  if (existing) {
    const auto& e = *existing;
    // A partial index whose condition changed is made again: queries name the new condition.
    if (e.unique == w.unique && e.partial == !w.where.empty() && e.columns == w.columns && SameCondition(e, w.where))
      return {};
    VYR_TRY(db.Exec("DROP INDEX " + Q(w.name)));
  }
  std::string cols;
  for (const auto& c : w.columns) {
    if (!cols.empty()) cols += ",";
    cols += Q(c);
  }
  std::string sql = std::string("CREATE ") + (w.unique ? "UNIQUE " : "") + "INDEX " + Q(w.name) + " ON " + Q(table) +
                    "(" + cols + ")";
  if (!w.where.empty()) sql += " WHERE " + w.where;
  return db.Exec(sql);
}

// An existing join table is left as it is, even if its definition differs. The two-column primary
// key keeps a pair from being stored twice.
errs::Error EnsureJoin(const Database& db, const core::domain::JoinDesc& j) {
  auto singular = [](std::string_view table) {
    std::string s(table);
    // Cuts one trailing s, so proxy_hosts gives proxy_host. The result only forms constraint
    // names.
    if (s.size() > 1 && s.back() == 's') s.pop_back();
    return s;
  };
  std::string t = std::string(j.table);
  return db.Exec("CREATE TABLE IF NOT EXISTS " + Q(t) + " (" + Q(j.ownerColumn) + " integer, " + Q(j.otherColumn) +
                 " integer, PRIMARY KEY (" + Q(j.ownerColumn) + "," + Q(j.otherColumn) + "), CONSTRAINT " +
                 Q("fk_" + t + "_" + singular(j.ownerTable)) + " FOREIGN KEY (" + Q(j.ownerColumn) + ") REFERENCES " +
                 Q(j.ownerTable) + "(\"id\"), CONSTRAINT " + Q("fk_" + t + "_" + singular(j.otherTable)) +
                 " FOREIGN KEY (" + Q(j.otherColumn) + ") REFERENCES " + Q(j.otherTable) + "(\"id\"))");
}

// EnsureTable never removes what the descriptions no longer mention, so leftovers are named here.
// The old index would go on refusing a second host with the same name on another port.
errs::Error DropLegacySchema(const Database& db) {
  VYR_TRY(db.Exec("DROP INDEX IF EXISTS idx_proxy_hosts_hostname"));
  // A new database has no sites table yet, and DROP COLUMN has no IF EXISTS form, so both are
  // checked first.
  VYR_ASSIGN_OR_RETURN(auto exists, TableExists(db, "sites"));
  if (!exists) return {};
  VYR_ASSIGN_OR_RETURN(auto cols, Columns(db, "sites"));
  if (cols.count("public_addresses")) VYR_TRY(db.Exec("ALTER TABLE sites DROP COLUMN public_addresses"));
  return {};
}

}  // namespace

errs::Error EnsureTable(const Database& db, const RecordDesc& d) {
  VYR_ASSIGN_OR_RETURN(auto exists, TableExists(db, d.table));
  if (!exists) {
    std::string sql = "CREATE TABLE " + Q(d.table) + " (";
    bool first = true;
    for (const auto& f : d.fields) {
      if (!f.stored()) continue;
      if (!first) sql += ",";
      first = false;
      sql += ColumnDef(f);
    }
    // A second loop, because SQLite wants table constraints after all the columns. The referenced
    // table need not exist yet, so the order of the descriptions does not matter here.
    for (const auto& f : d.fields) {
      if (!f.stored() || f.references.empty()) continue;
      sql += ",CONSTRAINT " + Q("fk_" + std::string(d.table) + "_" + std::string(f.column)) + " FOREIGN KEY (" +
             Q(f.column) + ") " + References(f);
    }
    sql += ")";
    VYR_TRY(db.Exec(sql));
  } else {
    VYR_ASSIGN_OR_RETURN(auto cols, Columns(db, d.table));
    for (const auto& f : d.fields) {
      // Columns are matched by name alone; a changed type, default or constraint does not reach an
      // existing column.
      if (!f.stored() || cols.count(std::string(f.column))) continue;
      VYR_TRY(db.Exec("ALTER TABLE " + Q(d.table) + " ADD COLUMN " + AddedColumnDef(f)));
    }
  }
  // Indexes come after the columns because they may cover one that was just added.
  for (const auto& w : WantedIndexes(d)) VYR_TRY(EnsureIndex(db, d.table, w));
  for (const auto& j : d.joins) VYR_TRY(EnsureJoin(db, j));
  return {};
}

namespace {

// Every alias of every host's list, as the repository writes them into the alias table.
constexpr std::string_view kListedAliases =
    "SELECT h.\"id\" AS \"host_id\", j.\"value\" AS \"name\", h.\"custom_port\" AS \"custom_port\" FROM "
    "\"proxy_hosts\" h, json_each(CASE WHEN json_valid(h.\"alias_hostnames\") AND json_type(h.\"alias_hostnames\") = "
    "'array' THEN h.\"alias_hostnames\" ELSE '[]' END) j WHERE j.\"type\" = 'text'";
// Must name the same columns in the same order as kListedAliases, since EXCEPT compares by
// position.
constexpr std::string_view kStoredAliases = "SELECT \"host_id\", \"name\", \"custom_port\" FROM \"proxy_host_aliases\"";

// The alias table follows the hosts' lists. A database from before the table, or one that a
// release without it has edited since (restored there and brought back), has lists the table
// does not show: where the two differ, the lists decide.
errs::Error AliasesFollowTheLists(const Database& db) {
  const std::string listed(kListedAliases), stored(kStoredAliases);
  // Both directions are needed: with a and b listed but a and c stored, the first finds b and the
  // second c. A host's list that is not a JSON array counts as empty.
  Query differ(db,
               "SELECT EXISTS (" + listed + " EXCEPT " + stored + ") OR EXISTS (" + stored + " EXCEPT " + listed + ")");
  VYR_ASSIGN_OR_RETURN(const bool row, differ.next());
  if (!row || differ.getInt(0) == 0) return {};
  // The table is refilled as a whole, and each row takes its timestamps from its host.
  VYR_TRY(db.Exec("DELETE FROM \"proxy_host_aliases\""));
  return db.Exec(
      "INSERT INTO \"proxy_host_aliases\" (\"created_at\", \"updated_at\", \"host_id\", \"name\", \"custom_port\") "
      "SELECT h.\"created_at\", h.\"updated_at\", a.\"host_id\", a.\"name\", a.\"custom_port\" FROM (" +
      listed + ") a JOIN \"proxy_hosts\" h ON h.\"id\" = a.\"host_id\"");
}

}  // namespace

bool AddedAfterFirstGeneration(std::string_view table) {
  static constexpr std::string_view kAdded[] = {
      "proxy_host_aliases",  // generation 2
      "node_transactions",   // generation 4
  };
  for (std::string_view t : kAdded)
    if (t == table) return true;
  return false;
}

errs::Error Migrate(const Database& db) {
  return db.Transaction([&]() -> errs::Error {
    VYR_TRY(DropLegacySchema(db));
    for (const RecordDesc* d : core::domain::AllTables()) VYR_TRY(EnsureTable(db, *d));
    // Runs last because it needs both tables with all the columns it reads.
    return AliasesFollowTheLists(db);
  });
}

}  // namespace vyr::storage
