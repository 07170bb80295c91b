#pragma once
// Helpers shared by the repository implementations (not part of their interfaces).

#include <string>
#include <string_view>

#include "internal/storage/records.hpp"

namespace vyr::storage::repositories::detail {

inline std::string TableOf(const RecordDesc& d) { return "\"" + std::string(d.table) + "\""; }

// True when a row other than `id` has exactly `name` (byte comparison).
template <Described T>
errs::Result<bool> ExistsByName(const Database& db, std::string_view name, std::uint64_t id) {
  VYR_ASSIGN_OR_RETURN(auto n,
                       ScalarInt(db,
                                 "SELECT count(*) FROM " + TableOf(T::Meta()) + " WHERE \"name\" = ? AND \"id\" <> ?",
                                 name, id));
  return n > 0;
}

// Number of rows of `table` whose `column` equals `id`.
inline errs::Result<std::int64_t> CountWhere(const Database& db, std::string_view table, std::string_view column,
                                             std::uint64_t id) {
  return ScalarInt(db, "SELECT count(*) FROM \"" + std::string(table) + "\" WHERE \"" + std::string(column) + "\" = ?",
                   id);
}

template <Described T>
errs::Result<std::int64_t> CountAll(const Database& db) {
  return ScalarInt(db, "SELECT count(*) FROM " + TableOf(T::Meta()));
}

}  // namespace vyr::storage::repositories::detail
