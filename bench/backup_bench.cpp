// Backup and restore staging of a 200 MB database against GNU tar on the same files in the
// same run: a backup run (VACUUM INTO, the archive written, stored in the local folder)
// against `tar czf` of the database and config.json, and restore staging of that archive from
// a local file (read, check, verify, stage) against `tar xzf` of it. Best of three each. The
// backup's peak resident memory above the process's resident size before it is printed too:
// it must not grow with the database (run at two sizes to see).
//
//   backup_bench [megabytes]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "internal/core/backup/archive.hpp"
#include "internal/core/backup/service.hpp"
#include "internal/crypto/box.hpp"
#include "internal/crypto/random.hpp"
#include "internal/storage/bootstrap/bootstrap.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/query.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/text/base64.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double BestOf3(const std::function<void()>& run, const std::function<void()>& between = {}) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    if (between) between();
    const auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in KiB.
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts the peak resident size (VmHWM) afresh from the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "backup_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// Rows like the ones the system keeps: JSON payloads with names, addresses and sealed
// secrets (random, so they do not compress), about half of them repetitive.
void Fill(const vyr::storage::Database& db, std::size_t megabytes) {
  Must(db.Exec("CREATE TABLE bench_payloads (id INTEGER PRIMARY KEY, kind TEXT, payload TEXT)").ok(), "create");
  const std::size_t target = megabytes * 1024 * 1024;
  std::size_t written = 0;
  int batch = 0;
  while (written < target) {
    Must(db.Transaction([&]() -> vyr::errs::Error {
             for (int i = 0; i < 2000 && written < target; ++i, ++batch) {
               const std::string secret = vyr::text::EncodeBase64(*vyr::crypto::RandomBytes(96));
               std::string payload = "{\"name\":\"vyr_host_" + std::to_string(batch) + "\",\"backend\":\"vyr_pool_" +
                                     std::to_string(batch % 97) + "\",\"servers\":[{\"address\":\"10.0." +
                                     std::to_string(batch % 250) + "." + std::to_string(batch % 199) +
                                     "\",\"port\":8443,\"check\":\"enabled\",\"weight\":100}],\"credentials\":\"" +
                                     secret +
                                     "\",\"options\":{\"timeout_connect\":5000,\"timeout_server\":30000,"
                                     "\"http_check\":\"GET /health HTTP/1.1\"}}";
               vyr::storage::Query q(db, "INSERT INTO bench_payloads (kind, payload) VALUES (?, ?)");
               q.bind(batch % 3 == 0 ? "proxy_backend" : "dns_record").bind(payload);
               VYR_TRY(q.exec());
               written += payload.size() + 40;
             }
             return {};
           }).ok(),
         "insert");
  }
  Must(db.Exec("PRAGMA wal_checkpoint(TRUNCATE)").ok(), "checkpoint");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
  vyr::storage::testing::TempDir dir("vyr-backup-bench");
  const std::string dbPath = dir.file("vyr.db");
  const std::string configPath = dir.file("config.json");
  std::ofstream(configPath) << "{\n  \"port\": 8080,\n  \"jwt_secret\": \"" << std::string(48, 'j') << "\"\n}";
  auto db = vyr::storage::testing::OpenMigrated(dbPath);
  // A restore takes only a database that start-up has prepared: roles and the first users.
  {
    std::ostringstream banner;
    Must(vyr::storage::bootstrap::EnsureRoles(db).ok(), "roles");
    Must(vyr::storage::bootstrap::Seed(db, "bench-admin-password", banner).ok(), "seed");
  }
  Fill(db, megabytes);
  const std::string key(32, 'b');

  const auto settings = vyr::storage::repositories::NewBackupRepository(db);
  auto makeService = [&] {
    vyr::core::backup::ServiceDeps d;
    d.repo = settings.get();
    d.db = db;
    d.dataDir = dir.path().string();
    d.dbPath = dbPath;
    d.configPath = configPath;
    d.version = "0.2.0";
    d.key = key;
    d.logger = std::make_shared<vyr::logging::Logger>(vyr::logging::Level::Error, [](std::string_view) {});
    // Every run gets a name of its own, one second after the last.
    auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now() -
                                                                         std::chrono::hours(1));
    d.now = [clock] { return *clock += std::chrono::seconds(1); };
    return std::make_unique<vyr::core::backup::Service>(std::move(d), *vyr::crypto::NewBox(key));
  };

  auto svc = makeService();
  vyr::core::backup::SettingsInput in;
  in.IntervalHours = 24;
  in.Retention = 1;
  in.Target = "path";
  in.Path = "out";
  Must(svc->SaveSettings(in, "", "", false).ok(), "settings");

  std::string archive;
  {
    auto file = svc->Now(vyr::lifecycle::Context::Background());  // warms the caches, like tar's first run
    Must(file.ok(), file.ok() ? "" : file.error().text());
  }
  const long before = StatusKiB("VmRSS");
  ResetPeak();
  {
    auto file = svc->Now(vyr::lifecycle::Context::Background());
    Must(file.ok(), file.ok() ? "" : file.error().text());
  }
  const long peakAbove = StatusKiB("VmHWM") - before;
  const double backup = BestOf3([&] {
    auto file = svc->Now(vyr::lifecycle::Context::Background());
    Must(file.ok(), file.ok() ? "" : file.error().text());
    archive = dir.file("out/" + file->Name);
  });
  const std::string tarFile = dir.file("tar.tar.gz");
  const double tarCreate = BestOf3([&] {
    Must(std::system(("tar czf " + tarFile + " -C " + dir.path().string() + " vyr.db config.json").c_str()) == 0,
         "tar czf");
  });

  std::printf("backup run      %7.2f s   tar czf %7.2f s   ratio %.2f (bound 1.5)\n", backup, tarCreate,
              backup / tarCreate);
  std::printf("backup peak memory %.1f MiB above the %.1f MiB resident before it (database %.1f MiB)\n",
              static_cast<double>(peakAbove) / 1024, static_cast<double>(before) / 1024,
              static_cast<double>(fs::file_size(dbPath)) / (1024 * 1024));
  std::fflush(stdout);

  // Restore staging from the local archive; the staged files are removed between runs.
  const std::string stageDir = dir.file("stage");
  fs::create_directories(stageDir);
  auto clearStaged = [&] {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().string().ends_with(".restore")) fs::remove(e.path());
  };
  const double restore = BestOf3(
      [&] {
        auto fresh = makeService();
        std::ifstream f(archive, std::ios::binary);
        auto err = fresh->Restore(f, "");
        Must(err.ok(), err.text());
      },
      clearStaged);
  const double readOnly = BestOf3([&] {
    std::ifstream f(archive, std::ios::binary);
    auto read = vyr::core::backup::ReadArchive(f);
    Must(read.ok(), "read archive");
  });
  const double tarExtract = BestOf3([&] {
    Must(std::system(("tar xzf " + archive + " -C " + stageDir).c_str()) == 0, "tar xzf");
  });

  std::printf("database %zu MB (%.1f MB on disk), archive %.1f MB\n", megabytes,
              static_cast<double>(fs::file_size(dbPath)) / 1e6, static_cast<double>(fs::file_size(archive)) / 1e6);
  std::printf("restore staging %7.2f s   tar xzf %7.2f s   ratio %.2f (bound 2.5)\n", restore, tarExtract,
              restore / tarExtract);
  std::printf("  of which reading and checking the archive %.2f s\n", readOnly);

  return 0;
}
