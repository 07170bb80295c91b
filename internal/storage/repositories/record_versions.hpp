#pragma once
// When each row of a record table was last written, by id: a cache of the records learns from
// it which rows changed since it read them, without reading the rows. Every write of a record
// stores the time it was made, so a changed row shows a newer time and a new or removed row
// an id more or less.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "internal/core/domain/record.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::repositories {

using RecordVersions = std::map<std::uint64_t, core::domain::Time>;

class RecordVersionRepository {
 public:
  virtual ~RecordVersionRepository() = default;
  // Every row of `table` with its update time. Only the tables of the records a plan reads
  // besides the hosts are known: pools, certificates, IP groups, sites, error and security
  // profiles; any other is refused.
  virtual errs::Result<RecordVersions> Versions(std::string_view table) = 0;
};

std::unique_ptr<RecordVersionRepository> NewRecordVersionRepository(Database db);

}  // namespace vyr::storage::repositories
