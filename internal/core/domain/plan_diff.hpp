#pragma once
// The difference between a computed plan and the work queue as stored: which desired objects
// are new, which rows an upsert would change, and which rows the plan owns but no longer
// wants. Pure: the repository reads the rows, feeds them here and writes what comes out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/domain/desired.hpp"

namespace vyr::core::domain {

// The columns of a stored row that decide whether a newly planned object changes it.
struct StoredObject {
  std::uint64_t ID = 0;
  std::string Kind;
  std::string Key;
  std::string Payload;
  std::string State;
  bool Deleting = false;
  std::int64_t Attempts = 0;
  std::string LastError;
  std::string SourceKind;
  std::uint64_t SourceID = 0;
};

// True for the rows a plan may retire when it no longer wants them: of a source kind it
// produces and not already on their way out. Rows of other sources are never the plan's to remove.
bool PlanMayRetire(std::string_view sourceKind, bool deleting);

// What one stored row of a planned node needs.
enum class RowChange {
  Keep,          // the row holds its object already, or is not the plan's to touch
  Upsert,        // upserting the desired object changes the row (its rules decide the state)
  MarkDeleting,  // the plan's own row, no longer wanted
};

// The rule for one row; `wanted` is the desired object of the row's kind and key, or nullptr.
// A wanted row is kept only when the upsert would change nothing but its update time: same
// payload, source and source id, not deleting, and SYNCED, or PENDING with attempts 0 and
// no error.
RowChange ChangeFor(const StoredObject& row, const DesiredObject* wanted);

// What storing one node of a plan has to write.
struct NodeChanges {
  const NodeDesired* node = nullptr;
  std::vector<const DesiredObject*> inserted;                       // no row of its kind and key; planning order
  std::vector<const DesiredObject*> upserted;                       // rows an upsert changes; row order
  std::vector<std::uint64_t> upsertedIDs;                           // those rows' ids, beside them
  std::vector<std::pair<std::string, std::string>> markedDeleting;  // kind and key; row order

  bool empty() const { return inserted.empty() && upserted.empty() && markedDeleting.empty(); }
  // Notes what ChangeFor gives for the row; `wanted` must outlive the changes.
  void note(const StoredObject& row, const DesiredObject* wanted);
};

// The diff of a whole plan, fed every stored row once. Rows of nodes the plan does not name
// are left alone.
class PlanDiff {
 public:
  // `nodes` must outlive the diff and the changes it hands out.
  explicit PlanDiff(const std::vector<NodeDesired>& nodes);

  // Rows of one node come in runs and, within a node, best in the order they were planned
  // (id order after an earlier plan): that order costs no lookup.
  void compare(std::string_view nodeKind, std::uint64_t nodeID, const StoredObject& row);

  // The nodes with something to write, in the plan's order; the diff is spent.
  std::vector<NodeChanges> changes() &&;

 private:
  struct Node {
    NodeChanges changes;
    std::size_t cursor = 0;     // the desired object expected next
    std::vector<bool> present;  // per desired object: a row of its kind and key exists

    // The desired object of the row's kind and key, or nullptr; marks it present.
    const DesiredObject* match(const StoredObject& row);
  };
  Node* nodeOf(std::string_view nodeKind, std::uint64_t nodeID);

  std::vector<Node> nodes_;
  std::unordered_map<std::string, std::size_t> byNode_;
  std::string lastKind_;
  std::uint64_t lastID_ = 0;
  Node* last_ = nullptr;
};

}  // namespace vyr::core::domain
