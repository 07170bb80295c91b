#pragma once
// Start-up preparation of the database: the built-in permissions and roles, the first-start
// rows, and the whole sequence open → schema → update migrations → roles → seed.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/result.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/database.hpp"

namespace vyr::crypto {
class Box;
}

namespace vyr::storage::bootstrap {

struct BuiltinPermission {
  std::string_view code;
  std::string_view description;
  bool read;  // granted to every reading role
};
// The 27 built-in permissions in their fixed order.
const std::vector<BuiltinPermission>& BuiltinPermissions();

struct BuiltinRole {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> permissions;
};
// admin, manager, viewer, system with their fixed permission sets.
const std::vector<BuiltinRole>& BuiltinRoles();

// Makes sure every built-in permission exists and each built-in role holds exactly its set.
errs::Error EnsureRoles(const Database& db);

// Fills the tables that must never be empty and, while no user exists, creates the system user
// and the first administrator, all in one transaction. With an empty `adminInitialPassword`
// the administrator's password is generated and the banner printed on `out` after the commit.
errs::Error Seed(const Database& db, std::string_view adminInitialPassword, std::ostream& out);

// Start-up steps 5 to 7 for the resolved database path: fresh installation test, Open,
// Migrate, RunUpdateMigrations (version.json beside the database), EnsureRoles, Seed.
// Each failure carries its operation's own text.
errs::Result<Database> OpenAndPrepare(const std::string& dbPath, std::string_view adminInitialPassword,
                                      const logging::Logger& logger, std::ostream& out);

// True when any column sealed with the master key holds a value: a new master key would make
// those rows unreadable, so start-up must not create one.
errs::Result<bool> HoldsSealedSecrets(const Database& db);

// Opens the first sealed value the database holds (where any exists) with `box`; refuses
// with a message naming secret.key when it does not open.
errs::Error CheckKeyOpensSecrets(const Database& db, const crypto::Box& box);

// Not ":memory:" and nothing exists at the path yet.
bool IsFreshInstall(const std::string& dbPath);
// version.json in the directory of the database path ("version.json" for ":memory:" or a bare name).
std::string VersionFilePath(const std::string& dbPath);

}  // namespace vyr::storage::bootstrap
