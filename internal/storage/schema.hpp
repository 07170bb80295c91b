#pragma once
// Schema set-up from the record descriptions: missing tables, columns, indexes and join
// tables are added; nothing is dropped or narrowed (an index whose definition changed is
// rebuilt, which keeps every row).

#include <string_view>

#include "internal/core/domain/record.hpp"
#include "internal/errs/error.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage {

// Creates or extends the table of one record (and its join tables).
errs::Error EnsureTable(const Database& db, const core::domain::RecordDesc& desc);

// Removes the leftovers of older schemas, creates or extends the record tables and makes the
// alias table agree with the hosts' lists, all in one transaction.
errs::Error Migrate(const Database& db);

// True for a table that a database of the first schema generation lacks: start-up's Migrate
// creates it (and fills it from what the older rows hold).
bool AddedAfterFirstGeneration(std::string_view table);

}  // namespace vyr::storage
