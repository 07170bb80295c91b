#pragma once
// Whole-database operations of the backup subsystem: a consistent copy of the live database,
// and a read-only look into a database file that is not (yet) in use.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/result.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/storage/database.hpp"

struct sqlite3;

namespace vyr::storage {

// "VACUUM INTO ?" with `path` bound: the database writes a consistent copy of itself while
// the system keeps running. The context's end interrupts the copy.
errs::Error CopyInto(const Database& db, const lifecycle::Context& ctx, const std::string& path);

// "PRAGMA quick_check" on the live database. A damaged file fails with
// "database is damaged: <what SQLite found>".
errs::Error QuickCheck(const Database& db);

// A database file opened read-only and immutable (no -wal, -shm or -journal files are made,
// nothing is written) with SQLite's defensive mode on, for checking a file from outside.
class InspectedFile {
 public:
  ~InspectedFile();
  InspectedFile(const InspectedFile&) = delete;
  InspectedFile& operator=(const InspectedFile&) = delete;

  // The first column of the first row as text: nullopt when there is no row or it is NULL.
  errs::Result<std::optional<std::string>> QueryText(std::string_view sql) const;

 private:
  friend errs::Result<std::unique_ptr<InspectedFile>> Inspect(const std::string& path);
  ::sqlite3* db_ = nullptr;
  InspectedFile() = default;
};

// Failure: "open database: <cause>".
errs::Result<std::unique_ptr<InspectedFile>> Inspect(const std::string& path);

}  // namespace vyr::storage
