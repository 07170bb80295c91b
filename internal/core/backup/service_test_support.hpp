/*
 * Prepares the data directory, database, configuration file, clock and restart counter that a
 * backup test needs. Deps passes them to a service, and Make builds one whose box uses the same
 * key. The clock and the counter are shared with the service's hooks, so a test can move the time
 * after the service has been built.
 */
#pragma once
// A backup service over a migrated database in a temporary data directory, with a clock the
// test moves and a restart hook that only counts.

#include <atomic>
#include <memory>
#include <string>

#include "internal/core/backup/service.hpp"
#include "internal/fsutil/fs.hpp"
#include "internal/storage/bootstrap/bootstrap.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::core::backup::testing {

inline const std::string kMasterKey(32, 'm');

struct BackupFixture {
  // Members are initialised in this order and later ones use earlier ones: the paths need dir, db
  // needs dbPath, and repo needs db.
  storage::testing::TempDir dir{"vyr-backup-test"};
  std::string dbPath = dir.file("vyr.db");
  std::string configPath = dir.file("config.json");
  // A database as start-up leaves it: the schema and the built-in roles.
  storage::Database db = [this] {
    auto opened = storage::testing::OpenMigrated(dbPath);
    if (!storage::bootstrap::EnsureRoles(opened).ok()) std::abort();
    return opened;
  }();
  std::shared_ptr<storage::repositories::BackupRepository> repo = storage::repositories::NewBackupRepository(db);
  // 03:00 UTC, so a run at this time is named "vyr-backup-20261216-030000.tar.gz".
  std::shared_ptr<domain::Time> clock =
      std::make_shared<domain::Time>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(3));
  std::shared_ptr<std::atomic<int>> restarts = std::make_shared<std::atomic<int>>(0);

  BackupFixture() {
    (void)fsutil::WriteFileAtomic(configPath,
                                  "{\n  \"port\": 8080,\n  \"database_path\": \"vyr.db\",\n  \"jwt_secret\": \"" +
                                      std::string(48, 'j') + "\"\n}",
                                  0600);
  }

  // Sleep, upload and logger stay empty, so the service fills in its defaults. The repository is
  // passed as a plain pointer, so the fixture must outlive the service.
  ServiceDeps Deps(std::string version = "0.2.0", std::string key = kMasterKey) {
    ServiceDeps d;
    d.repo = repo.get();
    d.db = db;
    d.dataDir = dir.path().string();
    d.dbPath = dbPath;
    d.configPath = configPath;
    d.version = std::move(version);
    d.key = std::move(key);
    d.now = [c = clock] { return *c; };
    d.restart = [r = restarts] { ++*r; };
    return d;
  }
  std::unique_ptr<Service> Make(std::string version = "0.2.0", std::string key = kMasterKey) {
    return std::make_unique<Service>(Deps(std::move(version), key), *crypto::NewBox(key));
  }
};

}  // namespace vyr::core::backup::testing
