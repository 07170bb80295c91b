#pragma once
// Update migrations: named data changes between releases, each tagged with the release that
// introduced it, run once in version order, each in its own transaction, and recorded in the
// table `update_migrations`; `version.json` beside the database tells a fresh install, an
// update and a downgrade apart.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/domain/record.hpp"
#include "internal/errs/error.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::migrations {

struct Migration {
  std::string Version;  // the release that introduced it
  std::string Name;     // unique
  // Runs inside the migration's transaction: every statement on `db` on this thread joins it.
  std::function<errs::Error(const Database& db)> Run;
};

// One row of `update_migrations`.
struct AppliedMigration {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Version;
  bool Baseline = false;  // recorded without running, on a fresh install
  core::domain::Time AppliedAt{};

  static const core::domain::RecordDesc& Meta();
};

// The migrations of this build, in registry order.
const std::vector<Migration>& Registry();

// Brings the database up to the running release and writes the version file (see above).
errs::Error RunUpdateMigrations(const Database& db, const std::string& versionFile, bool freshInstall,
                                const logging::Logger& logger);
// The same over another registry and running version (tests).
errs::Error RunUpdateMigrations(const Database& db, const std::string& versionFile, bool freshInstall,
                                const logging::Logger& logger, const std::vector<Migration>& registry,
                                const std::string& runningVersion);

}  // namespace vyr::storage::migrations
