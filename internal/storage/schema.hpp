#pragma once
// Schema set-up from the record descriptions: missing tables, columns, indexes and join
// tables are added; nothing is dropped or narrowed (an index whose definition changed is
// rebuilt, which keeps every row).

#include "internal/core/domain/record.hpp"
#include "internal/errs/error.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage {

// Creates or extends the table of one record (and its join tables).
errs::Error EnsureTable(const Database& db, const core::domain::RecordDesc& desc);

// Removes the leftovers of older schemas, then creates or extends the 24 record tables, all
// in one transaction.
errs::Error Migrate(const Database& db);

}  // namespace vyr::storage
