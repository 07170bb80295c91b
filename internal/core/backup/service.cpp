/*
 * Runs backups around one settings row that is fetched again at each call. Now is the path of
 * every run: it opens the sealed password, builds the archive, passes it to store or to the
 * uploader, and writes the outcome into the row, through fail when one of these steps goes wrong.
 * In a local folder the archive is copied under a hidden name, renamed once complete, and only
 * then are older ones rotated out. Start waits for ticks and lets RunIfDue decide whether to call
 * Now.
 */
#include "internal/core/backup/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/core/backup/sftp.hpp"
#include "internal/crypto/random.hpp"
#include "internal/fsutil/fs.hpp"
#include "internal/i18n/error.hpp"
#include "internal/text/base64.hpp"
#include "internal/text/paths.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::backup {
namespace fs = std::filesystem;

namespace {

// Counted in characters, not bytes: six two-byte letters fill 12 bytes but are only 6 runes, which
// is too short.
constexpr std::int64_t kMinPasswordRunes = 12;
constexpr auto kTick = std::chrono::seconds(60);

// The archive names in `folder`, in ascending text order (for these names, oldest first).
errs::Result<std::vector<std::string>> ArchiveNames(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder no backup has been written to yet holds no archives.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return fsutil::NewPathError("open", folder, ec.value());
  std::vector<std::string> names;
  // A failed increment makes the iterator equal to the end, so the loop stops and the check after
  // it reports the error instead of returning a short list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsArchiveName(name)) names.push_back(std::move(name));
  }
  if (ec) return fsutil::NewPathError("readdirent", folder, ec.value());
  // Directory order is unspecified. rotate deletes from the front of this list and List reads it
  // from the back, so both depend on the sort.
  std::sort(names.begin(), names.end());
  return names;
}

// Copies `from` into a new file `to` (mode 0600) and flushes it to stable storage.
errs::Error CopyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fsutil::NewPathError("open", from, errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // close may overwrite errno, so the reason of the failed open is saved first.
    const int errnum = errno;
    ::close(in);
    return fsutil::NewPathError("open", to, errnum);
  }
  errs::Error err;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fsutil::NewPathError("read", from, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked. If 1,048,576 bytes were read and the first write
    // takes 1,000,000, the next one starts there with 48,576 left. A break in here leaves only
    // this inner loop; the check after it ends the copy.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = fsutil::NewPathError("write", to, errno);
        break;
      }
      off += w;
    }
    if (!err.ok()) break;
  }
  // The flush comes before the caller's rename, so the final name does not point to data that a
  // power loss could still take. close can also report a late write error, and the first error is
  // the one kept.
  if (err.ok() && ::fsync(out) != 0) err = fsutil::NewPathError("sync", to, errno);
  if (::close(out) != 0 && err.ok()) err = fsutil::NewPathError("close", to, errno);
  ::close(in);
  // A half-copied archive would count as a backup in the listing and in rotation.
  if (!err.ok()) ::unlink(to.c_str());
  return err;
}

// What a killed run left behind under its temporary name; a run still writing (younger than
// the longest run) is left alone.
void RemovePartials(const std::string& folder) {
  const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(15);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code statErr;
    // On failure last_write_time returns the smallest possible time, which would pass as old. The
    // error code is therefore tested after the comparison, once the call has filled it.
    if (name.starts_with(".vyr-backup-") && name.ends_with(".partial") && it->last_write_time(statErr) < before &&
        !statErr) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Pads 7 to "07"; archive names sort by time only while each part has a fixed width.
std::string TwoDigits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

// The leading dot alone makes IsArchiveName refuse the name, and RemovePartials looks for this
// same shape.
std::string PartialName(std::string_view name) { return "." + std::string(name) + ".partial"; }

// 18 is the prefix (11) plus the suffix (7). The middle part is not checked, so a file called
// "vyr-backup-x.tar.gz" is listed and rotated as well.
bool IsArchiveName(std::string_view name) {
  return name.size() >= 18 && name.starts_with("vyr-backup-") && name.ends_with(".tar.gz");
}

Service::Service(ServiceDeps deps, crypto::Box box) : d_(std::move(deps)), box_(std::move(box)) {
  if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
  if (!d_.sleep) d_.sleep = [](const lifecycle::Context& ctx, std::chrono::nanoseconds d) { return ctx.sleepFor(d); };
  if (!d_.upload) d_.upload = &UploadSFTP;
  if (!d_.logger) d_.logger = logging::Default();
}

// The empty path is handled first because front() on an empty view is undefined. With the data
// directory /data, "out" becomes /data/out, while /mnt/out stays as it is.
std::string Service::Resolve(std::string_view path) const {
  if (path.empty()) return text::JoinPath({d_.dataDir, "backups"});
  if (path.front() == '/') return std::string(path);
  return text::JoinPath({d_.dataDir, path});
}

errs::Result<domain::BackupSettings> Service::Settings() {
  auto row = d_.repo->Fetch();
  VYR_TRY(row);
  row->PasswordSet = !row->Password.empty();
  return row;
}

// Tests the folder by creating and deleting a file, which also notices a read-only mount that
// permission bits would not show. The folder is created when it does not exist.
errs::Error Service::checkWritable(const std::string& folder) {
  auto refuse = [&](const errs::Error& err) {
    return i18n::Err("errors.backup.path_not_writable", "path", folder, "detail", err.text());
  };
  if (auto err = fsutil::MkdirAll(folder, 0750); !err.ok()) return refuse(err);
  auto suffix = crypto::RandomBytes(8);
  if (!suffix.ok()) return refuse(suffix.error());
  const std::string probe = text::JoinPath({folder, ".vyr-probe-" + text::EncodeHex(*suffix)});
  // O_EXCL refuses a name that already exists, so the probe cannot open and then delete somebody
  // else's file.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return refuse(fsutil::NewPathError("open", probe, errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return fsutil::NewPathError("remove", probe, errno);
  return {};
}

// Changes a copy of the row and saves it only at the end, so a refused input leaves the stored
// settings alone. Fields without an input, such as LastBackup, are carried over.
errs::Result<domain::BackupSettings> Service::SaveSettings(const SettingsInput& input, std::string_view sftpPassword,
                                                           std::string_view backupPassword, bool clearBackupPassword) {
  auto fetched = d_.repo->Fetch();
  VYR_TRY(fetched);
  domain::BackupSettings row = std::move(fetched).value();

  if (input.IntervalHours < 1 || input.IntervalHours > 720) return i18n::Err("errors.backup.interval_range");
  if (input.Retention < 1 || input.Retention > 500) return i18n::Err("errors.backup.retention_range");
  // Trimming comes before the comparison with the stored host; otherwise a stray space would count
  // as a new server and drop its pinned key.
  SettingsInput in = input;
  in.Path = text::TrimSpace(in.Path);
  in.SFTPHost = text::TrimSpace(in.SFTPHost);
  in.SFTPUser = text::TrimSpace(in.SFTPUser);
  in.SFTPPath = text::TrimSpace(in.SFTPPath);
  if (in.Target == "path") {
    VYR_TRY(checkWritable(Resolve(in.Path)));
  } else if (in.Target == "sftp") {
    if (in.SFTPHost.empty() || in.SFTPUser.empty()) return i18n::Err("errors.backup.sftp_incomplete");
    if (in.SFTPPort <= 0) in.SFTPPort = 22;
  } else {
    return i18n::Err("errors.backup.target_invalid");
  }

  // A new server is pinned afresh on first contact.
  if (in.SFTPHost != row.SFTPHost) row.SFTPHostKey.clear();
  row.Active = in.Active;
  row.IntervalHours = in.IntervalHours;
  row.Retention = in.Retention;
  row.Target = in.Target;
  row.Path = in.Path;
  row.SFTPHost = in.SFTPHost;
  row.SFTPPort = in.SFTPPort;
  row.SFTPUser = in.SFTPUser;
  row.SFTPPath = in.SFTPPath;

  // An empty password means no change, here and for the backup password below.
  if (!sftpPassword.empty()) {
    auto sealed = box_.Seal(sftpPassword);
    VYR_TRY(sealed);
    row.SFTPPassword = std::move(sealed).value();
  }
  // The clear flag wins over a new password, whose length is then not checked.
  if (clearBackupPassword) {
    row.Password.clear();
  } else if (!backupPassword.empty()) {
    if (static_cast<std::int64_t>(text::RuneCount(backupPassword)) < kMinPasswordRunes) {
      return i18n::Err("errors.backup.password_short");
    }
    auto sealed = box_.Seal(backupPassword);
    VYR_TRY(sealed);
    row.Password = std::move(sealed).value();
  }
  row.ID = 1;
  VYR_TRY(d_.repo->Save(row));
  return Settings();
}

// Returns the run's own error even if saving the row fails. LastBackup stays untouched, so a
// scheduled backup that was due is tried again at the next tick.
errs::Error Service::fail(domain::BackupSettings& row, errs::Error err) {
  row.LastError = i18n::Store(err);
  row.ID = 1;
  (void)d_.repo->Save(row);
  return err;
}

// Splits the time into whole days and the seconds left over: 2026-12-16 03:00:00 gives
// "vyr-backup-20261216-030000.tar.gz".
std::string Service::FileName() const {
  const auto t = std::chrono::floor<std::chrono::seconds>(d_.now());
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  return "vyr-backup-" + std::to_string(static_cast<int>(ymd.year())) +
         TwoDigits(static_cast<int>(unsigned(ymd.month()))) + TwoDigits(static_cast<int>(unsigned(ymd.day()))) + "-" +
         TwoDigits(static_cast<int>(hms.hours().count())) + TwoDigits(static_cast<int>(hms.minutes().count())) +
         TwoDigits(static_cast<int>(hms.seconds().count())) + ".tar.gz";
}

errs::Error Service::store(const domain::BackupSettings& row, const std::string& name, const std::string& archivePath) {
  const std::string folder = Resolve(row.Path);
  VYR_TRY(checkWritable(folder));
  // Complete and on stable storage before it has the name that lists and rotation count.
  const std::string partial = text::JoinPath({folder, PartialName(name)});
  const std::string final = text::JoinPath({folder, name});
  VYR_TRY(CopyFile(archivePath, partial));
  // Both names are in one folder, so the rename stays within one file system and is atomic. The
  // built archive may lie on another one, which is why it is copied first.
  if (::rename(partial.c_str(), final.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(partial.c_str());
    return fsutil::NewPathError("rename", partial, errnum);
  }
  // The new name survives a power loss only once the directory is flushed, so this comes before
  // rotation deletes older archives.
  VYR_TRY(fsutil::SyncDir(folder));
  RemovePartials(folder);
  rotate(folder, row.Retention);
  return {};
}

void Service::rotate(const std::string& folder, std::int64_t keep) {
  auto names = ArchiveNames(folder);
  if (!names.ok() || static_cast<std::int64_t>(names->size()) <= keep) return;
  // The new archive counts too: four old ones plus the new one make 5, and with keep at 3 the
  // first 2 are deleted. A file that cannot be deleted is logged and does not fail the run.
  const std::size_t remove = names->size() - static_cast<std::size_t>(std::max<std::int64_t>(keep, 0));
  for (std::size_t i = 0; i < remove; ++i) {
    const std::string path = text::JoinPath({folder, (*names)[i]});
    if (::unlink(path.c_str()) != 0) {
      d_.logger->warn("old backup not deleted",
                      {{"file", path}, {"error", fsutil::NewPathError("remove", path, errno)}});
    }
  }
}

errs::Result<domain::BackupFile> Service::Now(const lifecycle::Context& ctx) {
  auto fetched = d_.repo->Fetch();
  VYR_TRY(fetched);
  domain::BackupSettings row = std::move(fetched).value();

  std::string password;
  if (!row.Password.empty()) {
    auto opened = box_.Open(row.Password);
    if (!opened.ok()) return fail(row, opened.error());
    password = std::move(opened).value();
  }
  // The temporary directory lives as long as this value, so it must stay in scope until the
  // archive is stored and measured below.
  auto built = buildArchive(ctx, password);
  if (!built.ok()) return fail(row, built.error());
  const std::string name = FileName();
  // The uploader may pin a host key in the row; both fail and the Save below then store it.
  errs::Error stored = row.Target == "sftp" ? d_.upload(row, name, built->path, box_, *d_.logger)
                                            : store(row, name, built->path);
  if (!stored.ok()) return fail(row, stored);

  row.LastBackup = d_.now();
  row.LastError.clear();
  row.ID = 1;
  VYR_TRY(d_.repo->Save(row));
  domain::BackupFile file;
  file.Name = name;
  file.Created = *row.LastBackup;
  struct stat st {};
  // Measured on the built file because an SFTP run leaves no copy in a local folder.
  if (::stat(built->path.c_str(), &st) == 0) file.Size = static_cast<std::int64_t>(st.st_size);
  return file;
}

errs::Result<std::vector<domain::BackupFile>> Service::List() {
  auto row = d_.repo->Fetch();
  VYR_TRY(row);
  std::vector<domain::BackupFile> files;
  if (row->Target != "path") return files;
  const std::string folder = Resolve(row->Path);
  auto names = ArchiveNames(folder);
  VYR_TRY(names);
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    struct stat st {};
    // A file deleted since the names were read is left out rather than failing the list.
    if (::stat(text::JoinPath({folder, *it}).c_str(), &st) != 0) continue;
    domain::BackupFile f;
    f.Name = *it;
    f.Size = static_cast<std::int64_t>(st.st_size);
    f.Created = domain::Time(std::chrono::duration_cast<domain::Time::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    files.push_back(std::move(f));
  }
  return files;
}

// Blocks its caller until sleep returns false. The wait comes first, so nothing is checked before
// the first tick, and a failed run does not end the loop.
void Service::Start(const lifecycle::Context& ctx) {
  while (d_.sleep(ctx, kTick)) RunIfDue(ctx);
}

void Service::RunIfDue(const lifecycle::Context& ctx) {
  auto row = d_.repo->Fetch();
  if (!row.ok() || !row->Active) return;
  // Without an earlier backup one is due at once. With an interval of 24 hours, 23 hours since the
  // last is too early and exactly 24 is due.
  if (row->LastBackup && d_.now() - *row->LastBackup < std::chrono::hours(row->IntervalHours)) return;
  d_.logger->info("scheduled backup running");
  auto done = Now(ctx);
  if (!done.ok()) d_.logger->error("scheduled backup failed", {{"error", done.error()}});
}

}  // namespace vyr::core::backup
