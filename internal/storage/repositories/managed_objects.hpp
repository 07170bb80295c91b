#pragma once
// The managed-object work queue between planner and reconciler, and the only code that reads
// and writes its table: the planner hands it a computed plan, never SQL of its own.
//
// Outcomes (`Done`, `Failed`, `Conflict`, and `SetState` given the row as read) change a row
// only while it still is as the reconciler read it: same payload, same deleting flag, and a
// state of the same kind (PENDING and FAILED both mean "apply this payload"). So a concurrent
// `Upsert`, revival or mark-deleting is never overwritten or deleted; the row is simply applied
// again on a later cycle. `Upsert` is one atomic statement: concurrent planners inserting the
// same key never collide on the unique index.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/desired.hpp"
#include "internal/core/domain/topology.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::repositories {

namespace domain = core::domain;

// Narrows a read of every row: empty texts and an absent id select everything.
struct ObjectFilter {
  std::string NodeKind;
  std::optional<std::uint64_t> NodeID;
  std::string State;
  std::string Kind;
  bool Unsynced = false;  // every state but SYNCED
  // The most rows wanted (0: all): a read stops there and asks the database for no more.
  std::size_t Rows = 0;
};

// How many rows of one node are in one state.
struct NodeStateCount {
  std::string NodeKind;
  std::uint64_t NodeID = 0;
  std::string State;
  std::int64_t Count = 0;
};

// The worst state among one proxy host's own objects on one node: FAILED, CONFLICT, DRIFT,
// PENDING, then SYNCED (which also stands for any state outside these).
struct HostNodeState {
  std::uint64_t HostID = 0;
  std::string NodeKind;
  std::uint64_t NodeID = 0;
  std::string State;
};

// One node of a plan about a few changes: the keys whose desired object may have changed, in
// planning order, and where the node's desired objects are found.
struct TouchedNode {
  std::string_view nodeKind;
  std::uint64_t nodeID = 0;
  const domain::DesiredLookup* desired = nullptr;
  std::vector<std::pair<std::string_view, std::string>> keys;  // kind and key
};

class ManagedObjectRepository {
 public:
  virtual ~ManagedObjectRepository() = default;

  // Inserts the object as PENDING or updates the row with its node kind, node id, kind and key:
  // it stays SYNCED only when it was SYNCED, not deleting and its payload is byte-identical;
  // otherwise it becomes PENDING with attempts 0 and no error. Id, creation time, remote id,
  // adopted flag and last sync time are kept; the deleting flag is cleared. `obj` receives
  // the stored row.
  virtual errs::Error Upsert(domain::ManagedObject& obj) = 0;
  // Upserts every object, all in one transaction.
  virtual errs::Error UpsertAll(std::vector<domain::ManagedObject>& objs) = 0;
  // One node's store, in one transaction: upserts `desired`, then marks deleting every row of
  // the node whose source kind is "proxy_host", that is not deleting, and whose kind and key
  // are not among `desired`.
  virtual errs::Error StoreNode(std::string_view nodeKind, std::uint64_t nodeID,
                                std::vector<domain::ManagedObject>& desired) = 0;
  // The planner's store of a whole plan. Reads every stored row once (one pass in id order)
  // and compares it with its node's desired objects. Then, node by node in the given order and
  // each in one transaction: new objects are inserted as PENDING, objects whose row would
  // change are upserted (the rules of `Upsert` decide the state), and rows of source
  // "proxy_host" that are no longer wanted are marked deleting. Rows that already hold their
  // object are not written at all, and a node without differences costs no statement. The
  // first failure ends the store; nodes stored before it keep their new rows.
  virtual errs::Error StoreDesired(const std::vector<domain::NodeDesired>& nodes) = 0;
  // The store of a plan about a few changes, on a work queue that a plan of the same nodes
  // stored before: the rules of `StoreDesired`, applied to the rows of the touched keys (a
  // touched key without a row is inserted when wanted) and to every unsettled row of the
  // nodes (see kUnsettledObjects). Every other row already holds what a complete plan would
  // leave in it. A store of up to 1024 rows is one transaction; a larger one is written node
  // by node, each in one transaction, like `StoreDesired`. Its commits do not wait for the disk
  // (storage::Durability::Process): what it writes follows from records stored durably before,
  // and the next complete run writes it again.
  virtual errs::Error StoreTouched(const std::vector<TouchedNode>& nodes) = 0;

  // Deleting set, state PENDING, attempts 0, last error cleared on the selected rows.
  virtual errs::Error MarkDeleting(std::string_view nodeKind, std::uint64_t nodeID, std::string_view kind,
                                   std::string_view key) = 0;
  virtual errs::Error MarkDeletingBySource(std::string_view sourceKind, std::uint64_t sourceID) = 0;
  virtual errs::Error MarkDeletingForNode(std::string_view nodeKind, std::uint64_t nodeID) = 0;
  // How often rows were marked deleting or removed other than by a plan's store (the three
  // calls above and DeleteForNode): a plan that starts from its memory of the queue needs
  // a complete run after any of them.
  virtual std::uint64_t RemovalsOutsidePlans() const = 0;

  // PENDING and FAILED rows of the node, oldest first.
  virtual errs::Result<std::vector<domain::ManagedObject>> PendingForNode(std::string_view nodeKind,
                                                                          std::uint64_t nodeID) = 0;
  // Every row of the node by kind, then key.
  virtual errs::Result<std::vector<domain::ManagedObject>> ForNode(std::string_view nodeKind, std::uint64_t nodeID) = 0;
  // Every row by state, node kind, node id, kind, key.
  virtual errs::Result<std::vector<domain::ManagedObject>> All() = 0;
  // The rows `filter` selects in the order of `All`, handed to `visit` one at a time, so that
  // no list of them is ever held; `visit` returning false ends the read. They are read in short
  // pages by key and `visit` runs between the reads, holding no read open (a row that changes
  // state meanwhile may be seen twice or not at all).
  virtual errs::Error Each(const ObjectFilter& filter,
                           const std::function<bool(const domain::ManagedObject&)>& visit) = 0;
  // Row counts per node and state, counted by the database.
  virtual errs::Result<std::vector<NodeStateCount>> CountPerNodeAndState() = 0;
  // Row counts per state over all nodes. Only the rows that are not SYNCED are visited: the
  // SYNCED ones are the table's count less those, which the database counts from its pages.
  virtual errs::Result<std::map<std::string, std::int64_t>> CountPerState() = 0;
  // Per proxy host and node, the worst state of the host's own objects (its backend, routes,
  // certificates, rate limits, bind and DNS records), ordered by host id, node kind and
  // node id. IP-group and error-profile objects carry the same source kind with ids of
  // their own records, and are left out.
  virtual errs::Result<std::vector<HostNodeState>> WorstStatePerHostAndNode() = 0;

  // The object was applied: a deleting row is removed, any other becomes SYNCED with the
  // object's RemoteID.
  virtual errs::Error Done(const domain::ManagedObject& applied) = 0;
  // FAILED, attempts + 1 (counted by the database), last error = text.
  virtual errs::Error Failed(const domain::ManagedObject& applied, std::string_view text) = 0;
  // CONFLICT with the text; attempts unchanged.
  virtual errs::Error Conflict(const domain::ManagedObject& applied, std::string_view text) = 0;
  // Runs `record` in one transaction, so that the outcomes it stores (`Done`, `Failed`,
  // `Conflict`) cost one commit together. Only outcomes belong inside, never a node call: the
  // write lock is held while it runs. An error from `record` or a failing commit stores none
  // of them; their rows stay as read and are applied again by a later cycle.
  virtual errs::Error RecordTogether(const std::function<errs::Error()>& record) = 0;
  // A CONFLICT row becomes PENDING and adopted; no CONFLICT row with that id: ErrNotFound.
  virtual errs::Error Approve(std::uint64_t id) = 0;
  // Sets state and last error whatever the row holds (the operator's retry).
  virtual errs::Error SetState(std::uint64_t id, std::string_view state, std::string_view lastError) = 0;
  // Sets state and last error only while the row is as `asRead` (drift detection).
  virtual errs::Error SetState(const domain::ManagedObject& asRead, std::string_view state,
                               std::string_view lastError) = 0;

  // Node id to the number of its PENDING and FAILED rows; nodes with none are absent.
  virtual errs::Result<std::map<std::uint64_t, std::int64_t>> CountPendingPerNode(std::string_view nodeKind) = 0;
  // The same for every node kind in one pass: node kind to node id to count.
  virtual errs::Result<std::map<std::string, std::map<std::uint64_t, std::int64_t>, std::less<>>> CountPending() = 0;
  virtual errs::Error DeleteForNode(std::string_view nodeKind, std::uint64_t nodeID) = 0;
};

std::unique_ptr<ManagedObjectRepository> NewManagedObjectRepository(Database db);

}  // namespace vyr::storage::repositories
