#include "internal/core/backup/staged_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/core/domain/records.hpp"
#include "internal/crypto/box.hpp"
#include "internal/crypto/master_key.hpp"
#include "internal/fsutil/fs.hpp"
#include "internal/i18n/error.hpp"
#include "internal/storage/bootstrap/bootstrap.hpp"
#include "internal/storage/schema.hpp"
#include "internal/storage/snapshot.hpp"
#include "internal/text/paths.hpp"

namespace vyr::core::backup {
namespace {

namespace fs = std::filesystem;

// The columns whose sealed values tell whether the restored key opens the restored secrets.
constexpr std::pair<std::string_view, std::string_view> kVerificationPairs[] = {
    {"proxy_nodes", "credentials"},
    {"dns_nodes", "credentials"},
    {"dns_provider_credentials", "values"},
    {"certificates", "private_key_pem"},
};

std::string Identifier(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

std::string SQLText(std::string_view value) {
  std::string out = "'";
  for (char ch : value) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

errs::Error Broken(std::string detail) {
  return i18n::Err("errors.backup.database_broken", "detail", std::move(detail));
}

// A database that opens but is not one of ours (an empty file, another program's database)
// would let start-up seed an empty installation over the data it replaced.
errs::Error CheckSchema(const storage::InspectedFile& file) {
  for (const domain::RecordDesc* d : domain::AllTables()) {
    // An earlier generation lacks the tables added since; start-up's migration creates them.
    if (storage::AddedAfterFirstGeneration(d->table)) continue;
    auto found = file.QueryText("SELECT name FROM sqlite_schema WHERE type = 'table' AND name = " + SQLText(d->table));
    if (!found.ok()) return Broken(found.error().text());
    if (!found->has_value()) return Broken("the table " + std::string(d->table) + " is missing");
  }
  for (const auto& role : storage::bootstrap::BuiltinRoles()) {
    auto found = file.QueryText("SELECT name FROM roles WHERE name = " + SQLText(role.name));
    if (!found.ok()) return Broken(found.error().text());
    if (!found->has_value()) return Broken("the built-in role " + std::string(role.name) + " is missing");
  }
  return {};
}

struct Target {
  std::string name;  // the base name inside the staged set
  std::string path;  // where it goes
};

std::vector<Target> Targets(const std::string& dataDir, const std::string& dbPath, const std::string& configPath) {
  return {{"vyr.db", dbPath},
          {"config.json", configPath},
          {std::string(crypto::kKeyFileName), text::JoinPath({dataDir, std::string(crypto::kKeyFileName)})}};
}

// The name a staged file has beside its target while it waits for the target to step aside.
std::string Incoming(const std::string& target) { return target + ".restore-incoming"; }
std::string Aside(const std::string& target) { return target + std::string(kPreRestoreSuffix); }

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

errs::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fsutil::NewPathError("rename", from, errno);
  return fsutil::SyncDir(text::DirPath(to));
}

// Moves a staged file next to its target. Another file system (an absolute database path)
// gets a synced copy; the staged file goes only once the copy is complete, so a repeat after
// a crash starts the copy again.
errs::Error MoveBeside(const std::string& staged, const std::string& incoming) {
  if (::rename(staged.c_str(), incoming.c_str()) == 0) return fsutil::SyncDir(text::DirPath(incoming));
  if (errno != EXDEV) return fsutil::NewPathError("rename", staged, errno);
  auto bytes = fsutil::ReadFile(staged);
  VYR_TRY(bytes);
  VYR_TRY(fsutil::WriteFileAtomic(incoming, *bytes, 0600));
  if (::unlink(staged.c_str()) != 0) return fsutil::NewPathError("remove", staged, errno);
  return {};
}

errs::Error RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fsutil::NewPathError("remove", path, errno);
  return {};
}

// The key start-up will load once the set is in place: the set's own secret.key unless the
// environment names another source, which wins over the file.
errs::Result<std::optional<std::string>> KeyAfterApply(const std::string& dataDir, const std::string& pending) {
  const std::string staged = text::JoinPath({pending, std::string(crypto::kKeyFileName)});
  if (fsutil::Exists(staged) && !EnvSet("VYR_SECRET_KEY") && !EnvSet("VYR_SECRET_KEY_FILE")) {
    auto text = fsutil::ReadFile(staged);
    VYR_TRY(text);
    auto key = crypto::DecodeKey(*text);
    VYR_TRY(key);
    return std::optional<std::string>(std::move(key).value());
  }
  auto loaded = crypto::LoadKey(dataDir, /*mayCreate=*/false);
  // No key at all: only a database without sealed values can go in.
  if (!loaded.ok()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(loaded->key));
}

errs::Error VerifyWith(const std::string& path, const std::optional<std::string>& key) {
  auto file = storage::Inspect(path);
  if (!file.ok()) return Broken(file.error().text());
  auto answer = (*file)->QueryText("PRAGMA integrity_check");
  if (!answer.ok() || !answer->has_value() || **answer != "ok") {
    const std::string detail = (answer.ok() && answer->has_value() ? **answer : std::string()) +
                               (answer.ok() ? std::string("<nil>") : answer.error().text());
    return Broken(detail);
  }
  VYR_TRY(CheckSchema(**file));
  std::optional<crypto::Box> box;
  if (key) {
    auto made = crypto::NewBox(*key);
    VYR_TRY(made);
    box = std::move(made).value();
  }
  for (const auto& [table, column] : kVerificationPairs) {
    const std::string sql = "SELECT " + Identifier(column) + " FROM " + Identifier(table) + " WHERE " +
                            Identifier(column) + " <> '' LIMIT 1";
    auto value = (*file)->QueryText(sql);
    if (!value.ok() || !value->has_value() || (*value)->empty()) continue;
    if (!box || !box->Open(**value).ok()) return i18n::Err("errors.backup.key_mismatch");
    return {};
  }
  return {};
}

errs::Error Apply(const std::string& dataDir, const std::string& pending, const std::vector<Target>& targets,
                  std::vector<std::string>& files) {
  const std::string marker = text::JoinPath({pending, std::string(kApplyingMarker)});
  if (!fsutil::Exists(marker)) {
    const std::string db = text::JoinPath({pending, "vyr.db"});
    if (!fsutil::Exists(db)) return errs::New("the staged restore holds no database");
    auto key = KeyAfterApply(dataDir, pending);
    VYR_TRY(key);
    if (auto err = VerifyWith(db, *key); !err.ok()) return errs::Wrap("the staged restore does not fit its key", err);
    // One generation of replaced files: the previous restore's go now.
    for (const auto& t : targets) {
      VYR_TRY(RemoveIfPresent(Aside(t.path)));
      if (t.name == "vyr.db") {
        VYR_TRY(RemoveIfPresent(Aside(t.path) + "-wal"));
        VYR_TRY(RemoveIfPresent(Aside(t.path) + "-shm"));
      }
    }
    std::string names;
    for (const auto& t : targets) {
      if (fsutil::Exists(text::JoinPath({pending, t.name}))) names += t.name + "\n";
    }
    VYR_TRY(fsutil::WriteFileAtomic(marker, names, 0600));
    KillPoint("apply:marked");
  }
  auto listed = fsutil::ReadFile(marker);
  VYR_TRY(listed);
  for (const auto& t : targets) {
    if (listed->find(t.name + "\n") == std::string::npos) continue;
    files.push_back(text::BasePath(t.path));
    const std::string staged = text::JoinPath({pending, t.name});
    const std::string incoming = Incoming(t.path);
    if (fsutil::Exists(staged)) {
      VYR_TRY(MoveBeside(staged, incoming));
      KillPoint("apply:" + t.name + ":beside");
    }
    if (!fsutil::Exists(incoming)) continue;  // in place already
    if (t.name == "vyr.db") {
      // The write-ahead log belongs to the replaced database: it goes aside with it, under
      // the names SQLite looks for beside the set-aside file.
      for (const char* suffix : {"-wal", "-shm"}) {
        if (fsutil::Exists(t.path + suffix)) VYR_TRY(Rename(t.path + suffix, Aside(t.path) + suffix));
      }
    }
    if (fsutil::Exists(t.path)) {
      VYR_TRY(Rename(t.path, Aside(t.path)));
      KillPoint("apply:" + t.name + ":aside");
    }
    VYR_TRY(Rename(incoming, t.path));
    KillPoint("apply:" + t.name);
  }
  KillPoint("apply:done");
  std::error_code ec;
  fs::remove_all(pending, ec);
  if (ec) return fsutil::NewPathError("remove", pending, ec.value());
  return fsutil::SyncDir(dataDir);
}

}  // namespace

errs::Error VerifyStagedDatabase(const std::string& path, const std::string& key) {
  return VerifyWith(path, std::optional<std::string>(key));
}

Applied ApplyPending(const std::string& dataDir, const std::string& dbPath, const std::string& configPath) {
  Applied out;
  const std::string staging = text::JoinPath({dataDir, std::string(kStagingDir)});
  if (fsutil::Exists(staging)) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) {
      out.err = fsutil::NewPathError("remove", staging, ec.value());
      return out;
    }
    out.discardedIncomplete = true;
  }
  const std::string pending = text::JoinPath({dataDir, std::string(kPendingDir)});
  if (!fsutil::Exists(pending)) return out;
  out.err = Apply(dataDir, pending, Targets(dataDir, dbPath, configPath), out.files);
  return out;
}

void DropPreRestore(const std::string& dataDir, const std::string& dbPath, const std::string& configPath) {
  for (const auto& t : Targets(dataDir, dbPath, configPath)) {
    (void)RemoveIfPresent(Aside(t.path));
    if (t.name == "vyr.db") {
      (void)RemoveIfPresent(Aside(t.path) + "-wal");
      (void)RemoveIfPresent(Aside(t.path) + "-shm");
    }
  }
}

}  // namespace vyr::core::backup
