#pragma once
// Commits that a cache over the database cannot learn of through a TableWatch: those of the
// command-line tools, which change the database from another process beside the service.

#include <cstdint>

#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage {

// A count that moves whenever a commit by another connection, of this process or another, may
// have changed the database since the count was last read (PRAGMA data_version of the
// connection that reads it): with a TableWatch it keeps a cache current. It also moves for
// some commits a watch has counted already.
errs::Result<std::uint64_t> CommitsElsewhere(const Database& db);

}  // namespace vyr::storage
