#include "internal/core/reconcile/node_store.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "internal/core/reconcile/names.hpp"
#include "internal/core/reconcile/stored_objects.hpp"
#include "internal/storage/records.hpp"

namespace vyr::core::reconcile {

namespace {

namespace domain = core::domain;

// True when an upsert of `desired` would change nothing on `stored` but its update time.
bool Unchanged(const StoredObject& stored, const DesiredObject& desired) {
  if (stored.Deleting || stored.Payload != *desired.payload || stored.SourceKind != kSourceProxyHost ||
      stored.SourceID != desired.sourceID)
    return false;
  if (stored.State == domain::kStateSynced) return true;
  return stored.State == domain::kStatePending && stored.Attempts == 0 && stored.LastError.empty();
}

// What storing one node has to write.
struct NodeChanges {
  const NodeDesired* node = nullptr;
  std::size_t cursor = 0;  // the desired object expected next: rows come in the order they were planned
  std::vector<bool> present;                      // per desired object: a row with its kind and key exists
  std::vector<const DesiredObject*> changed;      // rows that an upsert changes
  std::vector<std::pair<std::string, std::string>> unwanted;  // kind and key of rows to mark deleting

  bool empty() const {
    if (!changed.empty() || !unwanted.empty()) return false;
    for (bool p : present)
      if (!p) return false;
    return true;
  }
};

void Compare(NodeChanges& c, const StoredObject& row) {
  const DesiredSet& desired = *c.node->desired;
  const auto& objects = desired.objects();
  const DesiredObject* d = nullptr;
  if (c.cursor < objects.size() && objects[c.cursor].kind == row.Kind && objects[c.cursor].key == row.Key)
    d = &objects[c.cursor];
  else
    d = desired.find(row.Kind, row.Key);
  if (d != nullptr) {
    c.cursor = static_cast<std::size_t>(d - objects.data());
    c.present[c.cursor++] = true;
  }
  if (row.SourceKind != kSourceProxyHost || row.Deleting) {
    // Another source's row, or one on its way out, is left alone unless the plan wants it.
    if (d != nullptr) c.changed.push_back(d);
    return;
  }
  if (d == nullptr) c.unwanted.emplace_back(row.Kind, row.Key);
  else if (!Unchanged(row, *d)) c.changed.push_back(d);
}

domain::ManagedObject RowOf(const NodeDesired& node, const DesiredObject& d) {
  domain::ManagedObject o;
  o.NodeKind = std::string(node.nodeKind);
  o.NodeID = node.nodeID;
  o.Kind = std::string(d.kind);
  o.Key = d.key;
  o.Payload = *d.payload;
  o.State = std::string(domain::kStatePending);
  o.SourceKind = std::string(kSourceProxyHost);
  o.SourceID = d.sourceID;
  return o;
}

// New rows go in as multi-row inserts of at most this many (16 values each, well below
// SQLite's 32766 parameters); sizes are powers of two so the connection keeps few distinct
// statements.
constexpr std::size_t kInsertBatch = 1024;

errs::Error InsertNew(const storage::Database& db, const NodeChanges& c) {
  const auto& objects = c.node->desired->objects();
  std::vector<domain::ManagedObject> fresh;
  for (std::size_t i = 0; i < objects.size(); ++i)
    if (!c.present[i]) fresh.push_back(RowOf(*c.node, objects[i]));
  std::size_t done = 0;
  while (done < fresh.size()) {
    std::size_t n = kInsertBatch;
    while (n > fresh.size() - done) n /= 2;
    std::vector<domain::ManagedObject> batch(std::make_move_iterator(fresh.begin() + done),
                                             std::make_move_iterator(fresh.begin() + done + n));
    VYR_TRY(storage::InsertAll(db, batch));
    done += n;
  }
  return {};
}

errs::Error Store(const storage::Database& db, storage::repositories::ManagedObjectRepository& objects,
                  const NodeChanges& c) {
  return db.Transaction([&]() -> errs::Error {
    VYR_TRY(InsertNew(db, c));
    for (const DesiredObject* d : c.changed) {
      auto row = RowOf(*c.node, *d);
      VYR_TRY(objects.Upsert(row));
    }
    for (const auto& [kind, key] : c.unwanted) VYR_TRY(objects.MarkDeleting(c.node->nodeKind, c.node->nodeID, kind, key));
    return {};
  });
}

std::string NodeRef(std::string_view nodeKind, std::uint64_t nodeID) {
  return std::string(nodeKind) + "/" + std::to_string(nodeID);
}

}  // namespace

errs::Error StoreNodes(const storage::Database& db, storage::repositories::ManagedObjectRepository& objects,
                       const std::vector<NodeDesired>& nodes) {
  std::vector<NodeChanges> changes(nodes.size());
  std::unordered_map<std::string, std::size_t> byNode;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    changes[i].node = &nodes[i];
    changes[i].present.assign(nodes[i].desired->objects().size(), false);
    byNode.emplace(NodeRef(nodes[i].nodeKind, nodes[i].nodeID), i);
  }
  // Rows of one node come in runs; remember the last node looked up.
  std::string lastKind;
  std::uint64_t lastID = 0;
  NodeChanges* current = nullptr;
  VYR_TRY(ScanStoredObjects(db, [&](std::string_view nodeKind, std::uint64_t nodeID, const StoredObject& row) {
    if (nodeKind != lastKind || nodeID != lastID) {
      lastKind = nodeKind;
      lastID = nodeID;
      auto it = byNode.find(NodeRef(nodeKind, nodeID));
      current = it == byNode.end() ? nullptr : &changes[it->second];
    }
    if (current) Compare(*current, row);
  }));
  for (const auto& c : changes)
    if (!c.empty()) VYR_TRY(Store(db, objects, c));
  return {};
}

}  // namespace vyr::core::reconcile
