// Building an archive: the database copy, the configuration file and the sealed key in a
// temporary directory of their own.

#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "internal/core/backup/sealed_key.hpp"
#include "internal/core/backup/service.hpp"
#include "internal/fsutil/fs.hpp"
#include "internal/i18n/error.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/value_writer.hpp"
#include "internal/storage/snapshot.hpp"
#include "internal/text/paths.hpp"

namespace vyr::core::backup {
namespace {

// Whoever reads the backup target must not be able to sign tokens or scrape metrics with
// them; a restore keeps the running values.
constexpr std::string_view kLeftOutOfArchive[] = {"jwt_secret", "admin_initial_password", "metrics_token"};

}  // namespace

Service::Built::~Built() {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

errs::Result<Service::Built> Service::buildArchive(const lifecycle::Context& ctx, std::string_view password) {
  std::string base = d_.tempDir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
  }
  std::string tmpl = text::JoinPath({base, "vyr-backup-XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) return fsutil::NewPathError("mkdtemp", tmpl, errno);
  Built built;
  built.dir = tmpl;
  built.path = text::JoinPath({built.dir, "backup.tar.gz"});
  FileParts files;
  auto parts = collectParts(ctx, built.dir, password, files);
  VYR_TRY(parts);
  VYR_ASSIGN_OR_RETURN(const Manifest manifest, MakeManifest(*parts, files, !password.empty(), d_.version, d_.now()));
  VYR_TRY(WriteArchive(built.path, *parts, files, manifest));
  // The directory holds only the archive from here on.
  std::error_code ignored;
  for (const auto& [name, file] : files) std::filesystem::remove(file, ignored);
  return built;
}

std::optional<std::string> ConfigForArchive(const std::string& bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  for (std::string_view name : kLeftOutOfArchive) parsed->erase(std::string(name));
  json::Writer w(/*indent=*/true);
  json::WriteValue(w, *parsed);
  return w.take();
}

errs::Result<Parts> Service::collectParts(const lifecycle::Context& ctx, const std::string& dir,
                                          std::string_view password, FileParts& files) {
  Parts parts;
  // A damaged database is not copied into a backup that looks good.
  if (auto damaged = storage::QuickCheck(d_.db); !damaged.ok()) {
    return i18n::Wrap(i18n::M("errors.backup.database_damaged", "detail", damaged.text()), damaged);
  }
  const std::string copy = text::JoinPath({dir, std::string(kDatabaseEntry)});
  if (auto err = storage::CopyInto(d_.db, ctx, copy); !err.ok()) return errs::Wrap("copy database", err);
  // Streamed into the archive from its file: the memory of a backup does not grow with the database.
  files.emplace(kDatabaseEntry, copy);
  if (auto cfg = fsutil::ReadFile(d_.configPath); cfg.ok()) {
    if (auto shared = ConfigForArchive(*cfg)) parts.emplace(kConfigEntry, std::move(*shared));
  }
  if (!password.empty()) {
    auto sealed = SealKey(d_.key, password);
    VYR_TRY(sealed);
    parts.emplace(kSealedKeyEntry, std::move(sealed).value());
  }
  return parts;
}

}  // namespace vyr::core::backup
