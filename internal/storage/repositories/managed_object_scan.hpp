#pragma once
// The plan store's read of the work queue: only the columns that decide whether a newly
// planned object changes its row, without time stamps, in one pass in id order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/domain/plan_diff.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::repositories {

using core::domain::StoredObject;

// One pass over every stored row in id order, in batches; `visit` gets each row with its node
// kind and node id (the row object is reused between calls). Each row is seen as it was when
// its batch was read.
// Rows per statement: a whole large table in one statement would hold its read snapshot (and
// the write-ahead log) for as long as the plan compares.
inline constexpr std::size_t kScanBatch = 4096;

errs::Error ScanManagedObjects(
    const Database& db,
    const std::function<void(std::string_view nodeKind, std::uint64_t nodeID, const StoredObject& row)>& visit,
    std::size_t batch = kScanBatch);

// The stored row of one node's kind and key, if there is one.
errs::Result<std::optional<StoredObject>> FindStoredObject(const Database& db, std::string_view nodeKind,
                                                           std::uint64_t nodeID, std::string_view kind,
                                                           std::string_view key);

// Every unsettled row (core::domain::kUnsettledObjects), read through its partial index, by
// node and then kind and key.
errs::Error ScanUnsettledObjects(
    const Database& db,
    const std::function<void(std::string_view nodeKind, std::uint64_t nodeID, const StoredObject& row)>& visit);

}  // namespace vyr::storage::repositories
