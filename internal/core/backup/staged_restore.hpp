#pragma once
// The staged restore on disk. A restore writes its whole set (vyr.db, config.json, secret.key)
// into restore.staging in the data directory and renames the folder to restore.pending once
// every file is on stable storage: only a complete set is ever applied. Start-up checks that
// the set's key opens the set's database, sets the replaced files aside as
// "<target>.pre-restore" (one generation) and moves the set into place; each step can be
// repeated after a crash, so a kill at any point leaves either the old or the restored state.

#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/result.hpp"
#include "internal/lifecycle/kill_point.hpp"

namespace vyr::core::backup {

inline constexpr std::string_view kStagingDir = "restore.staging";
inline constexpr std::string_view kPendingDir = "restore.pending";
inline constexpr std::string_view kPreRestoreSuffix = ".pre-restore";
// Written into the pending folder once applying has begun; holds the set's names.
inline constexpr std::string_view kApplyingMarker = "APPLYING";

// Opens the database file read-only and refuses it (errors.backup.database_broken {detail})
// unless it passes SQLite's integrity check and holds every table that every schema
// generation has and the built-in roles; then refuses it with errors.backup.key_mismatch when `key` does not open
// its first sealed value.
errs::Error VerifyStagedDatabase(const std::string& path, const std::string& key);

struct Applied {
  std::vector<std::string> files;    // base names of the targets the restore replaced, in order
  bool discardedIncomplete = false;  // an unfinished staging (killed while staging) was removed
  errs::Error err;
};

// Start-up, before the database opens: applies restore.pending when there is one (or finishes
// applying it after a crash), and removes an unfinished restore.staging.
Applied ApplyPending(const std::string& dataDir, const std::string& dbPath, const std::string& configPath);

// Removes the files a restore set aside, once the restored installation has started.
void DropPreRestore(const std::string& dataDir, const std::string& dbPath, const std::string& configPath);

// The restore's crash points (test-only) are named "stage:..." and "apply:...".
using lifecycle::KillPoint;

}  // namespace vyr::core::backup
