#pragma once
// Storing a plan: every node's desired objects compared with what the work queue holds, and
// only the difference written, one transaction per node.

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/core/reconcile/desired.hpp"
#include "internal/errs/error.hpp"
#include "internal/storage/database.hpp"
#include "internal/storage/repositories/managed_objects.hpp"

namespace vyr::core::reconcile {

struct NodeDesired {
  std::string_view nodeKind;
  std::uint64_t nodeID = 0;
  const DesiredSet* desired = nullptr;
};

// Reads every stored row once (one pass in id order) and compares it with its node's desired
// objects. Then, node by node in the given order and each in one
// transaction: new objects are inserted as PENDING, objects whose row would change are
// upserted (the repository's rules decide the state), and rows of source "proxy_host" that
// are no longer wanted are marked deleting. Rows that already hold their object are not
// written at all, and a node without differences costs no statement. The first failure ends
// the store; nodes stored before it keep their new rows.
errs::Error StoreNodes(const storage::Database& db, storage::repositories::ManagedObjectRepository& objects,
                       const std::vector<NodeDesired>& nodes);

}  // namespace vyr::core::reconcile
