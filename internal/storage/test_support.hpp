#pragma once
// Helpers of the storage tests: a temporary directory removed at the end, and a database file
// opened and migrated inside it.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/storage/database.hpp"
#include "internal/storage/schema.hpp"

namespace vyr::storage::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyr-storage-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Opens `path` (a file or ":memory:") and creates the schema; aborts the test on failure.
inline Database OpenMigrated(const std::string& path, OpenOptions options = {}) {
  auto db = Open(path, std::move(options));
  if (!db) std::abort();
  if (!Migrate(*db).ok()) std::abort();
  return *db;
}

}  // namespace vyr::storage::testing
