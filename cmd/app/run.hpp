#pragma once
// The service's start-up: everything is built here, by hand, in dependency order.

#include <cstdint>
#include <string>

#include "internal/errs/result.hpp"
#include "internal/fsutil/fs.hpp"

namespace vyr::app {

struct Options {
  std::string configPath;  // -config
  std::string dataDir;     // -data
  bool debug = false;      // -debug
};

// Runs the service until it is shut down; an error is fatal.
errs::Error Run(const Options& options);

// The data directory: -data, else VYR_DATA (both created with mode 0750), else the directory
// holding the executable.
errs::Result<std::string> ResolveDataDir(const std::string& flagValue);

// The lock file in the data directory that a running service holds.
inline constexpr const char* kDataDirLockFile = "vyr.lock";

// Takes the data directory's lock for the life of the process; a directory another service
// holds fails at once, naming the holder.
errs::Result<fsutil::FileLock> LockDataDir(const std::string& dataDir);

// The folder in the data directory (mode 0700) for request bodies streamed to disk and
// backups being built: what a killed process left there is removed at every start.
inline constexpr const char* kSpoolDir = "spool";
errs::Result<std::string> PrepareSpoolDir(const std::string& dataDir);

// VYR_HOST and VYR_PORT applied to host and port.
errs::Error ApplyListenOverrides(std::string& host, std::int64_t& port);

// database_path as written when absolute or ":memory:", else joined onto the data directory.
std::string ResolveDatabasePath(const std::string& dataDir, const std::string& databasePath);

}  // namespace vyr::app
