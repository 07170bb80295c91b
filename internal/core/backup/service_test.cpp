#include "internal/core/backup/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/core/backup/service_test_support.hpp"
#include "internal/errs/errs_test_support.hpp"
#include "internal/i18n/error.hpp"

namespace vyr::core::backup {
namespace {

using testing::BackupFixture;
namespace fs = std::filesystem;

std::string Key(const errs::Error& err) {
  const auto* m = i18n::AsMessageError(err);
  return m ? m->message().Key : "plain: " + err.text();
}

SettingsInput PathTarget(std::string path = "") {
  SettingsInput in;
  in.Active = true;
  in.IntervalHours = 24;
  in.Retention = 3;
  in.Target = "path";
  in.Path = std::move(path);
  return in;
}

std::vector<std::string> ArchivesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BackupSettings, ValidationTable) {
  BackupFixture f;
  auto svc = f.Make();
  auto with = [](auto change) {
    SettingsInput in = PathTarget();
    change(in);
    return in;
  };
  struct Case {
    std::string name;
    SettingsInput input;
    std::string backupPassword;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"interval 0", with([](SettingsInput& i) { i.IntervalHours = 0; }), "", "errors.backup.interval_range"},
      {"interval 721 before retention", with([](SettingsInput& i) {
         i.IntervalHours = 721;
         i.Retention = 0;
       }),
       "", "errors.backup.interval_range"},
      {"retention 0", with([](SettingsInput& i) { i.Retention = 0; }), "", "errors.backup.retention_range"},
      {"retention 501", with([](SettingsInput& i) { i.Retention = 501; }), "", "errors.backup.retention_range"},
      {"target PATH", with([](SettingsInput& i) { i.Target = "PATH"; }), "", "errors.backup.target_invalid"},
      {"sftp without user", with([](SettingsInput& i) {
         i.Target = "sftp";
         i.SFTPHost = "h";
       }),
       "", "errors.backup.sftp_incomplete"},
      {"folder not writable", with([&](SettingsInput& i) { i.Path = "/proc/vyr-no"; }), "",
       "errors.backup.path_not_writable"},
      {"password of 11", PathTarget(), "elevenchars", "errors.backup.password_short"},
  };
  for (const auto& c : cases) {
    auto saved = svc->SaveSettings(c.input, "", c.backupPassword, false);
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(Key(saved.error()), c.key) << c.name;
  }
  // Nothing of the refused inputs was stored.
  auto row = svc->Settings();
  ASSERT_OK(row);
  EXPECT_EQ(row->IntervalHours, 24);
  EXPECT_FALSE(row->Active);
}

TEST(BackupSettings, SecretsPinAndDefaults) {
  BackupFixture f;
  auto svc = f.Make();
  // An empty path makes "backups" in the data directory; twelve non-ASCII characters suffice.
  auto saved = svc->SaveSettings(PathTarget(), "", "äöüäöüäöüäöü", false);
  ASSERT_OK(saved);
  EXPECT_TRUE(fs::is_directory(f.dir.file("backups")));
  EXPECT_TRUE(saved->PasswordSet);

  SettingsInput sftp = PathTarget();
  sftp.Target = "sftp";
  sftp.SFTPHost = " backup.example ";
  sftp.SFTPUser = "vyr";
  auto s = svc->SaveSettings(sftp, "sftp-secret", "", false);
  ASSERT_OK(s);
  EXPECT_EQ(s->SFTPPort, 22);
  EXPECT_EQ(s->SFTPHost, "backup.example");
  EXPECT_TRUE(s->PasswordSet);  // an empty password keeps the stored one

  auto row = f.repo->Fetch();
  row->SFTPHostKey = "SHA256:pinned";
  ASSERT_OK(f.repo->Save(*row));
  ASSERT_OK(svc->SaveSettings(sftp, "", "", false));
  EXPECT_EQ(f.repo->Fetch()->SFTPHostKey, "SHA256:pinned");  // same host after trimming
  sftp.SFTPHost = "other.example";
  ASSERT_OK(svc->SaveSettings(sftp, "", "a new password!", true));
  auto after = svc->Settings();
  EXPECT_EQ(after->SFTPHostKey, "");
  EXPECT_FALSE(after->PasswordSet);  // the clear flag wins over a new password
  EXPECT_FALSE(after->SFTPPassword.empty());
}

TEST(BackupRun, StoresArchiveAndRotationKeepsExactlyRetention) {
  BackupFixture f;
  auto svc = f.Make();
  ASSERT_OK(svc->SaveSettings(PathTarget("out"), "", "", false));
  const std::string folder = f.dir.file("out");
  for (const char* old : {"vyr-backup-20200101-000000.tar.gz", "vyr-backup-20200102-000000.tar.gz",
                          "vyr-backup-20200103-000000.tar.gz", "vyr-backup-20200104-000000.tar.gz"}) {
    std::ofstream(folder + "/" + old) << "old";
  }
  std::ofstream(folder + "/notes.txt") << "not an archive";
  // The run's temporary folder goes under a directory of this test alone, so that another test's
  // run in progress beside this one is not taken for a leftover.
  const std::string tmp = f.dir.file("tmp");
  fs::create_directories(tmp);
  const char* saved = std::getenv("TMPDIR");
  const std::string savedTmp = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto file = svc->Now(lifecycle::Context::Background());
  if (saved != nullptr) ::setenv("TMPDIR", savedTmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_OK(file);
  EXPECT_EQ(file->Name, "vyr-backup-20261216-030000.tar.gz");
  EXPECT_GT(file->Size, 0);
  EXPECT_EQ(ArchivesIn(folder),
            (std::vector<std::string>{"notes.txt", "vyr-backup-20200103-000000.tar.gz",
                                      "vyr-backup-20200104-000000.tar.gz", "vyr-backup-20261216-030000.tar.gz"}));
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/" + file->Name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto row = svc->Settings();
  EXPECT_EQ(row->LastBackup, *f.clock);
  EXPECT_EQ(row->LastError, "");

  auto listed = svc->List();
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].Name, file->Name);  // newest first
  EXPECT_EQ((*listed)[2].Name, "vyr-backup-20200103-000000.tar.gz");
  // No temporary directory of the run is left behind.
  for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(BackupRun, FailureIsRecordedAndListOfSftpIsEmpty) {
  BackupFixture f;
  auto svc = f.Make();
  SettingsInput sftp = PathTarget();
  sftp.Target = "sftp";
  sftp.SFTPHost = "127.0.0.1";
  sftp.SFTPUser = "nobody";
  ASSERT_OK(svc->SaveSettings(sftp, "", "", false));
  auto file = svc->Now(lifecycle::Context::Background());
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.error().text().starts_with("cannot decrypt sftp password: ")) << file.error().text();
  auto row = svc->Settings();
  EXPECT_FALSE(row->LastError.empty());
  EXPECT_FALSE(row->LastBackup.has_value());
  auto listed = svc->List();
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

// An archive has its name only once complete: a run killed while writing leaves a hidden
// partial file that lists and rotation never count, and a later run removes it when old.
TEST(BackupRun, AHalfWrittenArchiveIsNeverListed) {
  BackupFixture f;
  auto svc = f.Make();
  ASSERT_OK(svc->SaveSettings(PathTarget("out"), "", "", false));
  const std::string folder = f.dir.file("out");
  const std::string leftover = folder + "/" + PartialName("vyr-backup-20261215-000000.tar.gz");
  std::ofstream(leftover) << "cut off";
  const std::string fresh = folder + "/" + PartialName("vyr-backup-20261216-025959.tar.gz");
  std::ofstream(fresh) << "still being written";
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_TRUE(svc->List()->empty());
  auto file = svc->Now(lifecycle::Context::Background());
  ASSERT_OK(file);
  EXPECT_EQ(ArchivesIn(folder), (std::vector<std::string>{PartialName("vyr-backup-20261216-025959.tar.gz"),
                                                          "vyr-backup-20261216-030000.tar.gz"}));
  ASSERT_EQ(svc->List()->size(), 1u);
}

// The archive's configuration carries no token-signing secret, first-start password or
// metrics token; the rest stays as it is.
TEST(BackupRun, TheArchiveLeavesTheSigningSecretsOut) {
  EXPECT_EQ(ConfigForArchive("{\"port\": 8080, \"jwt_secret\": \"s\", \"admin_initial_password\": \"p\", "
                             "\"metrics_token\": \"m\", \"log_level\": \"debug\"}"),
            "{\n  \"log_level\": \"debug\",\n  \"port\": 8080\n}");
  EXPECT_EQ(ConfigForArchive("not json"), std::nullopt);
}

// A damaged database is not backed up: the run is refused naming the damage.
TEST(BackupRun, ADamagedDatabaseIsNotBackedUp) {
  BackupFixture f;
  ASSERT_OK(
      f.db.Exec("CREATE TABLE filler (v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                "WHERE i < 2000) INSERT INTO filler SELECT hex(randomblob(100)) FROM n; "
                "PRAGMA wal_checkpoint(TRUNCATE)"));
  const auto size = fs::file_size(f.dbPath);
  {
    std::fstream file(f.dbPath, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size - 4096 + 8));
    const std::string garbage(64, '\x7f');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // A fresh handle, so that no cached page hides the damage.
  auto damaged = storage::Open(f.dbPath);
  ASSERT_OK(damaged);
  auto deps = f.Deps();
  deps.db = *damaged;
  Service svc(std::move(deps), *crypto::NewBox(testing::kMasterKey));
  ASSERT_OK(svc.SaveSettings(PathTarget("out"), "", "", false));
  auto file = svc.Now(lifecycle::Context::Background());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(Key(file.error()), "errors.backup.database_damaged");
  EXPECT_TRUE(svc.List()->empty());
}

// Before the first backup the folder may not exist yet: the list is empty, not an error.
TEST(BackupRun, AFolderNotYetWrittenListsNoArchives) {
  BackupFixture f;
  auto svc = f.Make();
  const std::string folder = f.dir.file("later");
  ASSERT_OK(svc->SaveSettings(PathTarget(folder), "", "", false));
  fs::remove_all(folder);
  auto listed = svc->List();
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

// The scheduler checks every 60 s on the injected tick; a backup runs once the interval has
// passed since the last one, by the injected clock.
TEST(BackupScheduler, FiresAtTheIntervalWithInjectedClock) {
  BackupFixture f;
  std::vector<std::chrono::nanoseconds> waits;
  int ticks = 0;
  auto deps = f.Deps();
  auto clock = f.clock;
  const domain::Time start = *clock;
  deps.sleep = [&](const lifecycle::Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    *clock += std::chrono::hours(1);  // every tick moves the clock one hour
    return ++ticks <= 50;
  };
  Service svc(std::move(deps), *crypto::NewBox(testing::kMasterKey));
  ASSERT_OK(svc.SaveSettings(PathTarget(), "", "", false));
  svc.Start(lifecycle::Context::Background());
  EXPECT_EQ(waits.front(), std::chrono::seconds(60));
  // Ticks at +1h (first backup), then due again at +25h and +49h.
  auto listed = svc.List();
  ASSERT_OK(listed);
  std::vector<std::string> names;
  for (const auto& b : *listed) names.push_back(b.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"vyr-backup-20261218-040000.tar.gz", "vyr-backup-20261217-040000.tar.gz",
                                             "vyr-backup-20261216-040000.tar.gz"}));
  EXPECT_EQ(*svc.Settings()->LastBackup, start + std::chrono::hours(49));
}

TEST(BackupScheduler, InactiveOrNotYetDue) {
  BackupFixture f;
  auto svc = f.Make();
  SettingsInput in = PathTarget();
  in.Active = false;
  ASSERT_OK(svc->SaveSettings(in, "", "", false));
  svc->RunIfDue(lifecycle::Context::Background());
  EXPECT_FALSE(svc->Settings()->LastBackup.has_value());

  in.Active = true;
  ASSERT_OK(svc->SaveSettings(in, "", "", false));
  auto row = *f.repo->Fetch();
  row.LastBackup = *f.clock - std::chrono::hours(23);
  ASSERT_OK(f.repo->Save(row));
  svc->RunIfDue(lifecycle::Context::Background());
  EXPECT_EQ(svc->Settings()->LastBackup, *f.clock - std::chrono::hours(23));
  row.LastBackup = *f.clock - std::chrono::hours(24);
  ASSERT_OK(f.repo->Save(row));
  svc->RunIfDue(lifecycle::Context::Background());
  EXPECT_EQ(svc->Settings()->LastBackup, *f.clock);
}

}  // namespace
}  // namespace vyr::core::backup
