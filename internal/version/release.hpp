#pragma once
// The release identity, fixed when the program is built.

#include <cstdint>
#include <string>
#include <string_view>

namespace vyr::version {

inline constexpr std::string_view kProduct = "VYR";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kBuild = "38";

// The generation of the database schema and of what its rows hold, one higher with every
// change that start-up's migration brings forward; written into version.json and backups,
// so that a database of a newer build is told apart even under the same version and build.
//   1: the first releases (they wrote no generation)
//   2: host aliases kept in a table of their own
//   3: IP-group and error-profile objects under source kinds of their own; each user's last
//      TOTP step kept in the users table
//   4: the configuration transactions VYR opened on proxy nodes kept in a table of their own
inline constexpr std::int64_t kSchemaGeneration = 4;

// "0.2.0 (Build 38)"
inline std::string VersionWithBuild() { return std::string(kVersion) + " (Build " + std::string(kBuild) + ")"; }

}  // namespace vyr::version
