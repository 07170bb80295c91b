/*
 * Reads rows of the managed_objects table into StoredObject, either streamed to a callback or
 * looked up singly by node, kind and key. The three queries share one column list and one reader
 * that goes by position. The scans put node kind and node id in front and so start the reader at
 * column 2, the lookup at 0. If a read fails midway its error is returned, but the rows before it
 * have already been visited.
 */
#include "internal/storage/repositories/managed_object_scan.hpp"

#include "internal/core/domain/topology.hpp"
#include "internal/storage/query.hpp"

namespace vyr::storage::repositories {

namespace {

// The order is fixed by ReadInto, from id at offset 0 to source_id at offset 9; change both
// together.
constexpr const char* kColumns =
    "\"id\", \"kind\", \"key\", \"payload\", \"state\", \"deleting\", \"attempts\", \"last_error\", "
    "\"source_kind\", \"source_id\"";

// Reads the columns of kColumns, starting at `first`.
void ReadInto(const Query& q, int first, StoredObject& o) {
  o.ID = q.getUint(first);
  o.Kind = q.getText(first + 1);
  o.Key = q.getText(first + 2);
  o.Payload = q.getText(first + 3);
  o.State = q.getText(first + 4);
  o.Deleting = q.getBool(first + 5);
  o.Attempts = q.getInt(first + 6);
  o.LastError = q.getText(first + 7);
  o.SourceKind = q.getText(first + 8);
  o.SourceID = q.getUint(first + 9);
}

}  // namespace

errs::Error ScanManagedObjects(
    const Database& db,
    const std::function<void(std::string_view nodeKind, std::uint64_t nodeID, const StoredObject& row)>& visit,
    std::size_t batch) {
  static const std::string sql = std::string("SELECT \"node_kind\", \"node_id\", ") + kColumns +
                                 " FROM \"managed_objects\" WHERE \"id\" > ? ORDER BY \"id\" LIMIT ?";
  StoredObject row;
  std::string nodeKind;
  // Each batch resumes after the last id seen, so rows added or removed in between shift nothing.
  // Five rows in batches of 2 come as 2, 2 and 1, and the short one ends the scan. The batch size
  // must be at least 1, since an empty batch of 0 would not count as short.
  std::uint64_t after = 0;
  for (;;) {
    // Made anew for each batch, so the previous statement is closed before the next read begins.
    Query q(db, sql);
    q.bind(after).bind(static_cast<std::int64_t>(batch));
    std::size_t rows = 0;
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto next, q.next());
      if (!next) break;
      nodeKind = q.getText(0);
      ReadInto(q, 2, row);
      after = row.ID;
      ++rows;
      visit(nodeKind, q.getUint(1), row);
    }
    if (rows < batch) return {};
  }
}

errs::Result<std::optional<StoredObject>> FindStoredObject(const Database& db, std::string_view nodeKind,
                                                           std::uint64_t nodeID, std::string_view kind,
                                                           std::string_view key) {
  static const std::string sql = std::string("SELECT ") + kColumns +
                                 " FROM \"managed_objects\" WHERE \"node_kind\" = ? AND \"node_id\" = ? AND "
                                 "\"kind\" = ? AND \"key\" = ?";
  Query q(db, sql);
  q.bindAll(nodeKind, nodeID, kind, key);
  VYR_ASSIGN_OR_RETURN(auto found, q.next());
  std::optional<StoredObject> out;
  // No such row is an empty optional, not an error.
  if (!found) return out;
  out.emplace();
  ReadInto(q, 0, *out);
  return out;
}

errs::Error ScanUnsettledObjects(
    const Database& db,
    const std::function<void(std::string_view nodeKind, std::uint64_t nodeID, const StoredObject& row)>& visit) {
  // INDEXED BY makes SQLite refuse the statement if the index cannot serve it, instead of quietly
  // scanning the whole table.
  static const std::string sql = std::string("SELECT \"node_kind\", \"node_id\", ") + kColumns +
                                 " FROM \"managed_objects\" INDEXED BY \"idx_managed_objects_unsettled\" WHERE " +
                                 std::string(core::domain::kUnsettledObjects);
  Query q(db, sql);
  StoredObject row;
  std::string nodeKind;
  for (;;) {
    VYR_ASSIGN_OR_RETURN(auto next, q.next());
    if (!next) return {};
    nodeKind = q.getText(0);
    ReadInto(q, 2, row);
    visit(nodeKind, q.getUint(1), row);
  }
}

}  // namespace vyr::storage::repositories
