#pragma once
// The backup service: owns the single backup-settings row, makes backups on demand and on
// schedule into a local folder or onto an SFTP server, keeps the newest `Retention` archives,
// lists the local ones, and verifies and stages an uploaded archive for the next start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/backup/archive.hpp"
#include "internal/core/backup/staged_restore.hpp"
#include "internal/core/domain/certificates.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/database.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::core::backup {

// The settings an operator edits; the secrets come apart.
struct SettingsInput {
  bool Active = false;
  std::int64_t IntervalHours = 0;
  std::int64_t Retention = 0;
  std::string Target;
  std::string Path;
  std::string SFTPHost;
  std::int64_t SFTPPort = 0;
  std::string SFTPUser;
  std::string SFTPPath;
};

using Clock = std::function<domain::Time()>;
// Waits `d` unless the context ends first (then false): the scheduler's tick.
using Sleep = std::function<bool(const lifecycle::Context&, std::chrono::nanoseconds d)>;
// Copies a finished archive to the SFTP target and rotates there; may pin the host key in
// `row`, which the run saves whether it succeeds or fails.
using Uploader =
    std::function<errs::Error(domain::BackupSettings& row, const std::string& name, const std::string& archivePath,
                              const crypto::Box& box, const logging::Logger& logger)>;

struct ServiceDeps {
  // Required; must outlive the service.
  storage::repositories::BackupRepository* repo = nullptr;
  storage::Database db;
  std::string dataDir;
  std::string dbPath;
  std::string configPath;
  std::string version;
  std::string key;      // the 32-byte master key of the running process
  std::string tempDir;  // where archives are built; empty: the system's temporary folder
  std::shared_ptr<const logging::Logger> logger;
  Clock now;                      // empty: the system clock
  std::function<void()> restart;  // ends the process so that the service manager starts it again
  Sleep sleep;                    // empty: the context's own sleep
  Uploader upload;                // empty: the SFTP target over SSH
  // What a restore reads at most from an archive.
  ReadLimits readLimits;
};

class Service {
 public:
  Service(ServiceDeps deps, crypto::Box box);

  // Row 1 with PasswordSet filled in.
  errs::Result<domain::BackupSettings> Settings();
  errs::Result<domain::BackupSettings> SaveSettings(const SettingsInput& input, std::string_view sftpPassword,
                                                    std::string_view backupPassword, bool clearBackupPassword);
  // One backup run.
  errs::Result<domain::BackupFile> Now(const lifecycle::Context& ctx);
  // The archives of the local folder, newest first; none for the SFTP target.
  errs::Result<std::vector<domain::BackupFile>> List();
  // The scheduler: every 60 s a check whether a backup is due, until the context ends.
  void Start(const lifecycle::Context& ctx);
  void RunIfDue(const lifecycle::Context& ctx);
  // "vyr-backup-YYYYMMDD-HHMMSS.tar.gz" for the clock's current UTC time.
  std::string FileName() const;

  // Reads, verifies and stages the archive. One restore at a time: while one runs, or once
  // one is staged and the process is about to restart, another gets
  // `errors.backup.restore_running`.
  errs::Error Restore(std::istream& archive, std::string_view password);
  // Runs the restart hook once a restore has been staged; the API calls it after its answer
  // has been written, so the client always learns that the restore was taken.
  void RestartAfterRestore();

  // The local folder of `path`: empty means "backups"; relative paths hang below the data
  // directory.
  std::string Resolve(std::string_view path) const;

 private:
  // A built archive in its own temporary directory, which goes with the value.
  struct Built {
    std::string dir;
    std::string path;
    Built() = default;
    Built(Built&& other) noexcept : dir(std::move(other.dir)), path(std::move(other.path)) { other.dir.clear(); }
    Built& operator=(Built&&) = delete;
    ~Built();
  };
  errs::Result<Built> buildArchive(const lifecycle::Context& ctx, std::string_view password);
  // The small parts in memory; the database copy as a file in `dir`, named in `files`.
  errs::Result<Parts> collectParts(const lifecycle::Context& ctx, const std::string& dir, std::string_view password,
                                   FileParts& files);
  errs::Error fail(domain::BackupSettings& row, errs::Error err);
  errs::Error store(const domain::BackupSettings& row, const std::string& name, const std::string& archivePath);
  void rotate(const std::string& folder, std::int64_t keep);
  errs::Error checkWritable(const std::string& folder);
  errs::Result<std::string> restoredKey(const Parts& parts, std::string_view password);
  errs::Error stageDatabase(const std::string& dir, const std::string& bytes, const std::string& key);
  errs::Error stageConfig(const std::string& dir, const std::string& bytes);
  errs::Error stageSet(const std::string& dir, const Archive& archive, const std::string& key);
  errs::Error stage(std::istream& archive, std::string_view password);

  ServiceDeps d_;
  crypto::Box box_;
  std::mutex restoreMu_;        // guards restoreStaged_
  bool restoreStaged_ = false;  // guarded by restoreMu_
};

// The configuration file as a backup holds it: without the token-signing secret, the
// first-start password and the metrics token. Nothing when the file is no JSON object.
std::optional<std::string> ConfigForArchive(const std::string& bytes);

// Archive names: "vyr-backup-" … ".tar.gz".
bool IsArchiveName(std::string_view name);
// The name an archive is written under until it is complete: "." + name + ".partial".
std::string PartialName(std::string_view name);

}  // namespace vyr::core::backup
