#pragma once
// The planner's read of the stored managed objects: only the columns that decide whether a
// newly planned object changes its row, without time stamps, in one sequential pass.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::core::reconcile {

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

// One sequential read of every stored row, as one consistent snapshot; `visit` gets each row
// with its node kind and node id (the row object is reused between calls).
errs::Error ScanStoredObjects(
    const storage::Database& db,
    const std::function<void(std::string_view nodeKind, std::uint64_t nodeID, const StoredObject& row)>& visit);

}  // namespace vyr::core::reconcile
