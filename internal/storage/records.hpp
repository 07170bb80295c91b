#pragma once
// SQL of a record, built from its description: the select list, INSERT with the insert rule
// (zero values of fields with a default take the default, time stamps set), UPDATE of every
// column or of named columns, row mapping, and many-to-many links.

#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/record.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"
#include "internal/storage/query.hpp"

namespace vyr::storage {

using core::domain::Described;
using core::domain::FieldDesc;
using core::domain::JoinDesc;
using core::domain::RecordDesc;

struct TableSQL {
  std::string select;           // "id","created_at",... in description order
  std::string qualifiedSelect;  // "table"."id",...
  std::string insertWithID;
  std::string insertWithoutID;
  std::string update;  // every column but id and created_at, WHERE "id" = ?
  std::vector<const FieldDesc*> columns;
};

// Built once per description.
const TableSQL& SQLFor(const RecordDesc& desc);

// "SELECT <columns> FROM <table> <tail>".
std::string SelectSQL(const RecordDesc& desc, std::string_view tail);

// Reads the record's columns, in select order starting at column `first`, into `rec`.
void ReadRow(const Query& q, const RecordDesc& desc, void* rec, int first = 0);
// Binds the value of one field.
void BindField(Query& q, const FieldDesc& f, const void* rec);

errs::Error InsertRecord(const Database& db, const RecordDesc& desc, void* rec, std::source_location loc);
errs::Error UpdateRecord(const Database& db, const RecordDesc& desc, void* rec, std::source_location loc);
errs::Error UpdateRecordColumns(const Database& db, const RecordDesc& desc, void* rec,
                                std::initializer_list<std::string_view> columns, std::source_location loc);

errs::Error InsertRecords(const Database& db, const RecordDesc& desc, const std::vector<void*>& recs,
                          std::source_location loc);

// Inserts all records (new ids) in one multi-row INSERT; ids are not read back.
template <Described T>
errs::Error InsertAll(const Database& db, std::vector<T>& recs,
                      std::source_location loc = std::source_location::current()) {
  std::vector<void*> ptrs;
  ptrs.reserve(recs.size());
  for (auto& r : recs) ptrs.push_back(&r);
  return InsertRecords(db, T::Meta(), ptrs, loc);
}

// Inserts `rec` with the insert rule; ID and time stamps are set on it.
template <Described T>
errs::Error Insert(const Database& db, T& rec, std::source_location loc = std::source_location::current()) {
  return InsertRecord(db, T::Meta(), &rec, loc);
}
// Writes every column of the stored row (created_at stays); a record with ID 0 is inserted.
// No row with that id: ErrNotFound (it is never re-inserted).
template <Described T>
errs::Error Update(const Database& db, T& rec, std::source_location loc = std::source_location::current()) {
  if (rec.ID == 0) return Insert(db, rec, loc);
  return UpdateRecord(db, T::Meta(), &rec, loc);
}
// Writes only the named columns (and updated_at); no row: ErrNotFound.
template <Described T>
errs::Error UpdateColumns(const Database& db, T& rec, std::initializer_list<std::string_view> columns,
                          std::source_location loc = std::source_location::current()) {
  return UpdateRecordColumns(db, T::Meta(), &rec, columns, loc);
}

template <Described T>
T RowOf(const Query& q, int first = 0) {
  T rec{};
  ReadRow(q, T::Meta(), &rec, first);
  return rec;
}

namespace detail {
// The remaining rows of `q`, appended to `out`.
template <Described T>
errs::Result<std::vector<T>> ReadRows(Query& q, std::vector<T> out) {
  for (;;) {
    auto row = q.next();
    if (!row) return row.error();
    if (!*row) return out;
    ReadRow(q, T::Meta(), &out.emplace_back(), 0);
  }
}
}  // namespace detail

// Every row of `SELECT <columns> FROM <table> <tail>` with the arguments bound in order.
template <Described T, typename... A>
errs::Result<std::vector<T>> FindMany(const Database& db, std::string_view tail, const A&... args) {
  Query q(db, SelectSQL(T::Meta(), tail));
  q.bindAll(args...);
  return detail::ReadRows<T>(q, {});
}

// Every row of the table in the order of `tail` (no arguments), the list sized from a count
// first: records of a few kB are then read in place instead of moved each time the list grows.
template <Described T>
errs::Result<std::vector<T>> FindAllCounted(const Database& db, std::string_view tail) {
  Query count(db, "SELECT count(*) FROM \"" + std::string(T::Meta().table) + "\"");
  VYR_ASSIGN_OR_RETURN(auto counted, count.next());
  std::vector<T> out;
  if (counted) out.reserve(static_cast<std::size_t>(count.getInt(0)));
  Query q(db, SelectSQL(T::Meta(), tail));
  return detail::ReadRows<T>(q, std::move(out));
}

// The first row, or ErrNotFound.
template <Described T, typename... A>
errs::Result<T> FindOne(const Database& db, std::string_view tail, const A&... args) {
  Query q(db, SelectSQL(T::Meta(), tail));
  q.bindAll(args...);
  VYR_ASSIGN_OR_RETURN(auto row, q.next());
  if (!row) return ErrNotFound();
  return RowOf<T>(q);
}

// The refusal of a change made against a version of the row that is no longer stored
// (409 `errors.api.changed_meanwhile` at the API).
const errs::Error& ErrChangedMeanwhile();

// The version of one row that a caller loaded and means to change. While it lives, the calling
// thread's next update of that row (whole or some columns) first runs `unchanged` against the
// stored row inside the update's own write transaction, so no other save comes between the
// comparison and the write; an error from it refuses the update. One update uses it up; an
// empty one holds to nothing.
class LoadedVersion {
 public:
  using Check = std::function<errs::Error(const Database& db)>;
  struct Held;

  LoadedVersion();
  LoadedVersion(const RecordDesc& desc, std::uint64_t id, Check unchanged);
  LoadedVersion(LoadedVersion&&) noexcept;
  LoadedVersion& operator=(LoadedVersion&&) noexcept;
  ~LoadedVersion();

 private:
  std::unique_ptr<Held> held_;
};

// The stored row's `updated_at` must still be `loaded`.
LoadedVersion LoadedUpdatedAt(const RecordDesc& desc, std::uint64_t id, Time loaded);

// The single integer of a query such as SELECT COUNT(*).
template <typename... A>
errs::Result<std::int64_t> ScalarInt(const Database& db, std::string_view sql, const A&... args) {
  Query q(db, sql);
  q.bindAll(args...);
  VYR_ASSIGN_OR_RETURN(auto row, q.next());
  if (!row) return std::int64_t{0};
  return q.getInt(0);
}

// The stored row, read as a T, must satisfy `same` (a version made of some columns only).
template <Described T, typename F>
LoadedVersion LoadedMatching(std::uint64_t id, F same) {
  return LoadedVersion(T::Meta(), id, [id, same = std::move(same)](const Database& db) -> errs::Error {
    VYR_ASSIGN_OR_RETURN(auto stored, FindOne<T>(db, "WHERE \"id\" = ?", id));
    if (!same(stored)) return ErrChangedMeanwhile();
    return {};
  });
}

// Runs a statement; returns the number of rows it changed.
template <typename... A>
errs::Result<int> ExecCount(const Database& db, std::string_view sql, const A&... args) {
  Query q(db, sql);
  q.bindAll(args...);
  if (auto err = q.exec(); !err.ok()) return err;
  return q.changes();
}

// Deletes the row of `table` with `id`; none deleted: ErrNotFound.
errs::Error DeleteByID(const Database& db, std::string_view table, std::uint64_t id,
                       std::source_location loc = std::source_location::current());

// The join description of `owner` for the join table `table`.
const JoinDesc& JoinOf(const RecordDesc& owner, std::string_view table);

// The linked rows of the owner, ordered by their id, or as linked when the join keeps its order.
template <Described Other>
errs::Result<std::vector<Other>> LoadLinked(const Database& db, const JoinDesc& join, std::uint64_t ownerID) {
  const std::string order = join.keepsOrder ? "\"" + std::string(join.table) + "\".\"rowid\""
                                            : "\"" + std::string(join.otherTable) + "\".\"id\"";
  std::string tail = "JOIN \"" + std::string(join.table) + "\" ON \"" + std::string(join.table) + "\".\"" +
                     std::string(join.otherColumn) + "\" = \"" + std::string(join.otherTable) + "\".\"id\" WHERE \"" +
                     std::string(join.table) + "\".\"" + std::string(join.ownerColumn) + "\" = ? ORDER BY " + order;
  Query q(db,
          "SELECT " + SQLFor(Other::Meta()).qualifiedSelect + " FROM \"" + std::string(join.otherTable) + "\" " + tail);
  q.bind(ownerID);
  std::vector<Other> out;
  for (;;) {
    VYR_ASSIGN_OR_RETURN(auto row, q.next());
    if (!row) return out;
    out.push_back(RowOf<Other>(q));
  }
}

// Makes the owner's links exactly `ids`: links not in it are deleted, missing ones inserted,
// kept ones untouched. A join that keeps its order also re-links what follows the first link
// out of place, so that the links read back in the order of `ids`. Runs in one transaction.
errs::Error ReplaceLinks(const Database& db, const JoinDesc& join, std::uint64_t ownerID,
                         const std::vector<std::uint64_t>& ids);
// Deletes every link of the owner.
errs::Error DeleteLinks(const Database& db, const JoinDesc& join, std::uint64_t ownerID);

// The current time as stored (tests replace nothing; one clock for all records).
Time Now();

}  // namespace vyr::storage
