/*
 * Stores and loads plain structs through their RecordDesc, which gives each field's column, type,
 * role and address. SQLFor builds the statements of a descriptor once, and its column list sets
 * the order shared by the SQL text, the binding loops and ReadRow. Updates can be guarded against
 * a row changed since it was loaded: a LoadedVersion puts a check on a list of the calling thread,
 * and the next update of that row on the same thread takes it and runs it in the transaction of
 * the write. The link functions at the end keep join tables in step with a list of ids.
 */
#include "internal/storage/records.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/i18n/error.hpp"

namespace vyr::storage {

using core::domain::ColumnRole;
using core::domain::FieldType;

namespace {

// The name is not escaped, so it must hold no double quote itself.
std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// One pass appends each stored field to several lists, so names and marks line up. For id,
// created_at and name, insertWithID has three marks, insertWithoutID two, and update sets only
// name.
TableSQL Build(const RecordDesc& d) {
  TableSQL s;
  std::string table = Quoted(d.table);
  std::string insertCols, insertMarks, insertColsNoID, insertMarksNoID, sets;
  for (const auto& f : d.fields) {
    if (!f.stored()) continue;
    // Points into the descriptor, whose fields must therefore stay in place as long as the result
    // is used.
    s.columns.push_back(&f);
    std::string c = Quoted(f.column);
    auto sep = [](std::string& str) {
      if (!str.empty()) str += ", ";
    };
    sep(s.select);
    s.select += c;
    sep(s.qualifiedSelect);
    s.qualifiedSelect += table + "." + c;
    sep(insertCols);
    insertCols += c;
    sep(insertMarks);
    insertMarks += "?";
    if (f.role != ColumnRole::PrimaryKey) {
      sep(insertColsNoID);
      insertColsNoID += c;
      sep(insertMarksNoID);
      insertMarksNoID += "?";
    }
    // An update leaves the creation time alone. WriteRecord skips the same two roles when it
    // binds; the conditions must match or values land in the wrong columns.
    if (f.role != ColumnRole::PrimaryKey && f.role != ColumnRole::CreatedAt) {
      sep(sets);
      sets += c + " = ?";
    }
  }
  s.insertWithID = "INSERT INTO " + table + " (" + insertCols + ") VALUES (" + insertMarks + ")";
  s.insertWithoutID = "INSERT INTO " + table + " (" + insertColsNoID + ") VALUES (" + insertMarksNoID + ")";
  s.update = "UPDATE " + table + " SET " + sets + " WHERE \"id\" = ?";
  return s;
}

// Expects a field that has a default, which both callers test first. Numbers must parse, as stoull
// and stoll throw otherwise, and for a Bool only "1" means true. Times, optionals and custom
// fields take no default.
void ApplyDefault(const FieldDesc& f, void* rec) {
  void* p = f.at(rec);
  std::string_view v = f.defaultValue;
  switch (f.type) {
    case FieldType::Uint: *static_cast<std::uint64_t*>(p) = std::stoull(std::string(v)); break;
    case FieldType::Int: *static_cast<std::int64_t*>(p) = std::stoll(std::string(v)); break;
    case FieldType::Bool: *static_cast<bool*>(p) = v == "1"; break;
    case FieldType::Text: *static_cast<std::string*>(p) = std::string(v); break;
    default: break;
  }
}

// Returns a reference into the record, through which the insert functions also set the id.
std::uint64_t& IDOf(const RecordDesc& d, void* rec) {
  for (const auto& f : d.fields)
    if (f.role == ColumnRole::PrimaryKey) return *static_cast<std::uint64_t*>(f.at(rec));
  errs::Panic("record without id: " + std::string(d.name));
}

// Inserts pass onlyWhenUnset, so a time set by the caller survives; updates overwrite it.
void SetTime(const RecordDesc& d, void* rec, ColumnRole role, Time t, bool onlyWhenUnset) {
  for (const auto& f : d.fields) {
    if (f.role != role) continue;
    Time& field = *static_cast<Time*>(f.at(rec));
    if (!onlyWhenUnset || field == Time{}) field = t;
  }
}

}  // namespace

Time Now() { return std::chrono::system_clock::now(); }

// The cache is keyed by the descriptor's address and entries are not removed, so descriptors must
// live as long as the program uses them. The reference stays good after the lock is released,
// because a built entry is neither moved nor changed.
const TableSQL& SQLFor(const RecordDesc& desc) {
  static std::mutex mu;
  static std::map<const RecordDesc*, std::unique_ptr<TableSQL>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[&desc];
  if (!slot) slot = std::make_unique<TableSQL>(Build(desc));
  return *slot;
}

// Lists the columns in the order ReadRow expects. `tail` is whatever follows the table name, such
// as a WHERE or ORDER BY clause.
std::string SelectSQL(const RecordDesc& desc, std::string_view tail) {
  std::string sql = "SELECT " + SQLFor(desc).select + " FROM " + Quoted(desc.table);
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  return sql;
}

// `first` is the position of the record's first column, for a query that selects other columns
// ahead of it.
void ReadRow(const Query& q, const RecordDesc& desc, void* rec, int first) {
  int i = first;
  for (const FieldDesc* f : SQLFor(desc).columns) {
    void* p = f->at(rec);
    switch (f->type) {
      case FieldType::Uint: *static_cast<std::uint64_t*>(p) = q.getUint(i); break;
      case FieldType::Int: *static_cast<std::int64_t*>(p) = q.getInt(i); break;
      case FieldType::Bool: *static_cast<bool*>(p) = q.getBool(i); break;
      case FieldType::Text: q.getText(i, *static_cast<std::string*>(p)); break;
      case FieldType::Time: *static_cast<Time*>(p) = q.getTime(i); break;
      case FieldType::OptUint: *static_cast<std::optional<std::uint64_t>*>(p) = q.getOptUint(i); break;
      case FieldType::OptTime: *static_cast<std::optional<Time>*>(p) = q.getOptTime(i); break;
      case FieldType::Custom: break;
    }
    // Advances for a custom field too: its value is left untouched, but its column still takes a
    // place in the row.
    ++i;
  }
}

void BindField(Query& q, const FieldDesc& f, const void* rec) {
  // at() wants a mutable pointer; nothing is written through it here.
  void* p = f.at(const_cast<void*>(rec));
  switch (f.type) {
    case FieldType::Uint: q.bind(*static_cast<std::uint64_t*>(p)); break;
    case FieldType::Int: q.bind(*static_cast<std::int64_t*>(p)); break;
    case FieldType::Bool: q.bind(*static_cast<bool*>(p)); break;
    // The record outlives the Query that writes it: its texts bind where they are.
    case FieldType::Text: q.bindKept(*static_cast<std::string*>(p), f.has(core::domain::Secret)); break;
    case FieldType::Time: q.bind(*static_cast<Time*>(p)); break;
    case FieldType::OptUint: q.bind(*static_cast<std::optional<std::uint64_t>*>(p)); break;
    case FieldType::OptTime: q.bind(*static_cast<std::optional<Time>*>(p)); break;
    // The column has a mark in the SQL, so something must be bound or next() would refuse the
    // argument count.
    case FieldType::Custom: q.bindNull(); break;
  }
}

// Fills in times and defaults in the record itself before binding, so the caller sees what was
// stored; those changes remain even when the insert fails.
errs::Error InsertRecord(const Database& db, const RecordDesc& desc, void* rec, std::source_location loc) {
  const TableSQL& sql = SQLFor(desc);
  Time now = Now();
  SetTime(desc, rec, ColumnRole::CreatedAt, now, true);
  SetTime(desc, rec, ColumnRole::UpdatedAt, now, true);
  // Zero stands for "not set", so a field left at zero on purpose gets the default as well.
  for (const FieldDesc* f : sql.columns)
    if (f->defaultValue && core::domain::IsZero(*f, rec)) ApplyDefault(*f, rec);
  std::uint64_t& id = IDOf(desc, rec);
  Query q(db, id == 0 ? sql.insertWithoutID : sql.insertWithID, loc);
  for (const FieldDesc* f : sql.columns) {
    // insertWithoutID has no mark for the id, so binding it would shift every later value by one.
    if (f->role == ColumnRole::PrimaryKey && id == 0) continue;
    BindField(q, *f, rec);
  }
  VYR_TRY(q.exec());
  // The row id belongs to the connection, which q still holds here, so no other Query of the pool
  // can have inserted on it in between.
  if (id == 0) id = static_cast<std::uint64_t>(q.lastInsertID());
  return {};
}

// Writes all rows with one statement, so they are stored together or not at all. The marks, rows
// times columns, must fit SQLite's limit on parameters. New ids are not read back.
errs::Error InsertRecords(const Database& db, const RecordDesc& desc, const std::vector<void*>& recs,
                          std::source_location loc) {
  if (recs.empty()) return {};
  const TableSQL& sql = SQLFor(desc);
  const std::string& one = sql.insertWithoutID;
  auto values = one.find(" VALUES ");
  // Skips the 8 characters of " VALUES " to get one row's marks. With "(?, ?)" and three records
  // the text ends in "(?, ?), (?, ?), (?, ?)", and the reserve above counts 2 * (6 + 2) extra
  // characters.
  const std::string_view group = std::string_view(one).substr(values + 8);
  std::string text;
  text.reserve(one.size() + (recs.size() - 1) * (group.size() + 2));
  text = one;
  for (std::size_t i = 1; i < recs.size(); ++i) {
    text += ", ";
    text += group;
  }
  // One time for the whole batch, which also lets the Query format it just once.
  Time now = Now();
  for (void* rec : recs) {
    SetTime(desc, rec, ColumnRole::CreatedAt, now, true);
    SetTime(desc, rec, ColumnRole::UpdatedAt, now, true);
    // This SQL leaves the id to the database, so one already in the record is dropped rather than
    // left looking valid.
    IDOf(desc, rec) = 0;
    for (const FieldDesc* f : sql.columns)
      if (f->defaultValue && core::domain::IsZero(*f, rec)) ApplyDefault(*f, rec);
  }
  Query q(db, text, loc);
  for (void* rec : recs)
    for (const FieldDesc* f : sql.columns)
      if (f->role != ColumnRole::PrimaryKey) BindField(q, *f, rec);
  return q.exec();
}

// A node of the thread's list. The LoadedVersion owns it; the list only points to it.
struct LoadedVersion::Held {
  const RecordDesc* desc = nullptr;
  std::uint64_t id = 0;
  Check unchanged;
  Held* below = nullptr;  // the one held before on this thread
};

namespace {

// The loaded versions the calling thread holds to, the latest first.
thread_local LoadedVersion::Held* tLoaded = nullptr;

// The check held for the row, taken off the thread's list; empty when there is none.
LoadedVersion::Check TakeLoaded(const RecordDesc& desc, std::uint64_t id) {
  for (LoadedVersion::Held* h = tLoaded; h; h = h->below) {
    // Only the check is taken; the emptied node stays linked until its LoadedVersion ends. A check
    // thus guards a single update, since that update stamps a new time and the old check would
    // then report a conflict.
    if (h->desc == &desc && h->id == id && h->unchanged) return std::exchange(h->unchanged, nullptr);
  }
  return nullptr;
}

}  // namespace

LoadedVersion::LoadedVersion() = default;
// The node stores the previous head before the body makes it the new one. It must be destroyed on
// the thread that made it, as the list is per thread.
LoadedVersion::LoadedVersion(const RecordDesc& desc, std::uint64_t id, Check unchanged)
    : held_(std::make_unique<Held>(Held{&desc, id, std::move(unchanged), tLoaded})) {
  tLoaded = held_.get();
}
// Moving hands over the pointer while the node keeps its address, so the list needs no change.
LoadedVersion::LoadedVersion(LoadedVersion&&) noexcept = default;
LoadedVersion& LoadedVersion::operator=(LoadedVersion&& other) noexcept {
  if (this != &other) {
    // Takes the old node so that its destructor unlinks it. Assigning over held_ directly would
    // free a node the list still points to.
    LoadedVersion gone(std::move(*this));
    held_ = std::move(other.held_);
  }
  return *this;
}
LoadedVersion::~LoadedVersion() {
  if (!held_) return;
  // Walks the links rather than the nodes, so head and middle are removed alike. Versions may end
  // in any order: when B goes from C, B, A, the link in C is set to A.
  for (Held** at = &tLoaded; *at; at = &(*at)->below) {
    if (*at == held_.get()) {
      *at = held_->below;
      break;
    }
  }
}

LoadedVersion LoadedUpdatedAt(const RecordDesc& desc, std::uint64_t id, Time loaded) {
  // Captures copies, because the check runs later, inside the update. It queries the database it
  // is handed, and thus within that update's transaction.
  return LoadedVersion(desc, id, [table = Quoted(desc.table), id, loaded](const Database& db) -> errs::Error {
    Query q(db, "SELECT \"updated_at\" FROM " + table + " WHERE \"id\" = ?");
    q.bind(id);
    VYR_ASSIGN_OR_RETURN(auto row, q.next());
    if (!row) return ErrNotFound();
    // Any difference counts, earlier or later, so `loaded` must be the time exactly as read from
    // the row.
    if (q.getTime(0) != loaded) return ErrChangedMeanwhile();
    return {};
  });
}

const errs::Error& ErrChangedMeanwhile() {
  static const errs::Error e = i18n::Err(errs::Code::kConflict, i18n::M("errors.api.changed_meanwhile"));
  return e;
}

namespace {

errs::Error WriteRecord(const Database& db, const RecordDesc& desc, void* rec, std::source_location loc) {
  const TableSQL& sql = SQLFor(desc);
  SetTime(desc, rec, ColumnRole::UpdatedAt, Now(), false);
  Query q(db, sql.update, loc);
  for (const FieldDesc* f : sql.columns) {
    if (f->role == ColumnRole::PrimaryKey || f->role == ColumnRole::CreatedAt) continue;
    BindField(q, *f, rec);
  }
  // The id is the last mark of the update text, after all the columns.
  q.bind(IDOf(desc, rec));
  VYR_TRY(q.exec());
  // SQLite counts a matched row even when its values stay the same, so 0 means that no row has
  // this id.
  if (q.changes() == 0) return ErrNotFound();
  return {};
}

// `columns` must name at least one column, and not updated_at, which is added here when the record
// has such a field. For "name" the text is SET "name" = ?, "updated_at" = ?.
errs::Error WriteColumns(const Database& db, const RecordDesc& desc, void* rec,
                         std::initializer_list<std::string_view> columns, std::source_location loc) {
  const FieldDesc* updated = nullptr;
  for (const auto& f : desc.fields)
    if (f.role == ColumnRole::UpdatedAt) updated = &f;
  std::string sql = "UPDATE " + Quoted(desc.table) + " SET ";
  std::vector<const FieldDesc*> bound;
  for (auto c : columns) {
    const FieldDesc* f = desc.field(c);
    // Names come from code, so an unknown one is a programming error and not a failure to return.
    if (!f) errs::Panic("unknown column " + std::string(c) + " of " + std::string(desc.table));
    if (!bound.empty()) sql += ", ";
    sql += Quoted(c) + " = ?";
    bound.push_back(f);
  }
  if (updated) {
    SetTime(desc, rec, ColumnRole::UpdatedAt, Now(), false);
    sql += ", \"updated_at\" = ?";
    bound.push_back(updated);
  }
  sql += " WHERE \"id\" = ?";
  Query q(db, sql, loc);
  for (const FieldDesc* f : bound) BindField(q, *f, rec);
  q.bind(IDOf(desc, rec));
  VYR_TRY(q.exec());
  if (q.changes() == 0) return ErrNotFound();
  return {};
}

}  // namespace

errs::Error UpdateRecord(const Database& db, const RecordDesc& desc, void* rec, std::source_location loc) {
  LoadedVersion::Check unchanged = TakeLoaded(desc, IDOf(desc, rec));
  if (!unchanged) return WriteRecord(db, desc, rec, loc);
  // Check and write share one transaction, so the row compared is the row overwritten. A failed
  // check returns before anything is written. Without a check, the last save simply wins.
  return db.Transaction([&]() -> errs::Error {
    VYR_TRY(unchanged(db));
    return WriteRecord(db, desc, rec, loc);
  });
}

errs::Error UpdateRecordColumns(const Database& db, const RecordDesc& desc, void* rec,
                                std::initializer_list<std::string_view> columns, std::source_location loc) {
  // The check is used up here even if the write then fails; a retry runs unguarded unless the row
  // is loaded with a new LoadedVersion.
  LoadedVersion::Check unchanged = TakeLoaded(desc, IDOf(desc, rec));
  if (!unchanged) return WriteColumns(db, desc, rec, columns, loc);
  return db.Transaction([&]() -> errs::Error {
    VYR_TRY(unchanged(db));
    return WriteColumns(db, desc, rec, columns, loc);
  });
}

errs::Error DeleteByID(const Database& db, std::string_view table, std::uint64_t id, std::source_location loc) {
  Query q(db, "DELETE FROM " + Quoted(table) + " WHERE \"id\" = ?", loc);
  q.bind(id);
  VYR_TRY(q.exec());
  if (q.changes() == 0) return ErrNotFound();
  return {};
}

// The reference points into the owner's descriptor.
const JoinDesc& JoinOf(const RecordDesc& owner, std::string_view table) {
  for (const auto& j : owner.joins)
    if (j.table == table) return j;
  errs::Panic("no join table " + std::string(table) + " on " + std::string(owner.table));
}

// Changes only the links that differ, so an unchanged list writes nothing.
errs::Error ReplaceLinks(const Database& db, const JoinDesc& join, std::uint64_t ownerID,
                         const std::vector<std::uint64_t>& ids) {
  std::string t = Quoted(join.table), owner = Quoted(join.ownerColumn), other = Quoted(join.otherColumn);
  return db.Transaction([&]() -> errs::Error {
    std::vector<std::uint64_t> existing;  // in link order
    {
      // The inner block ends this Query before the deletes and inserts below begin.
      Query q(db, "SELECT " + other + " FROM " + t + " WHERE " + owner + " = ? ORDER BY \"rowid\"");
      q.bind(ownerID);
      for (;;) {
        VYR_ASSIGN_OR_RETURN(auto row, q.next());
        if (!row) break;
        existing.push_back(q.getUint(0));
      }
    }
    std::vector<std::uint64_t> kept;
    if (join.keepsOrder) {
      // A new link reads back after every kept one, so only the links up to the first one out
      // of place can stay.
      std::vector<std::uint64_t> wanted;
      // Drops repeats and keeps the first of each, as a repeated id would otherwise break the
      // comparison of positions.
      for (std::uint64_t id : ids)
        if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
      std::size_t same = 0;
      while (same < existing.size() && same < wanted.size() && existing[same] == wanted[same]) ++same;
      // With links 1, 2, 3, 4 and ids 1, 3, 2, 4 only 1 is kept; 2, 3 and 4 are deleted and then
      // inserted as 3, 2, 4.
      kept.assign(existing.begin(), existing.begin() + static_cast<std::ptrdiff_t>(same));
    } else {
      // Order does not matter here: links 1, 2, 3 and ids 3, 1, 4 keep 1 and 3, delete 2 and
      // insert 4.
      for (std::uint64_t id : existing)
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) kept.push_back(id);
    }
    for (std::uint64_t id : existing) {
      if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
      Query q(db, "DELETE FROM " + t + " WHERE " + owner + " = ? AND " + other + " = ?");
      VYR_TRY(q.bindAll(ownerID, id).exec());
    }
    for (std::uint64_t id : ids) {
      if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
      Query q(db, "INSERT OR IGNORE INTO " + t + " (" + owner + ", " + other + ") VALUES (?, ?)");
      VYR_TRY(q.bindAll(ownerID, id).exec());
      // Makes a second occurrence of the id in `ids` skip the insert.
      kept.push_back(id);
    }
    return {};
  });
}

// An owner without links is no error, unlike a missing row in DeleteByID.
errs::Error DeleteLinks(const Database& db, const JoinDesc& join, std::uint64_t ownerID) {
  Query q(db, "DELETE FROM " + Quoted(join.table) + " WHERE " + Quoted(join.ownerColumn) + " = ?");
  return q.bind(ownerID).exec();
}

}  // namespace vyr::storage
