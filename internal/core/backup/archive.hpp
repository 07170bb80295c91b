#pragma once
// The backup archive: a gzip stream around a POSIX ustar stream holding MANIFEST.json, the
// database copy vyr.db, config.json and, with a backup password, secret.key.sealed. Entries
// are read into memory by name and never written to paths taken from the archive.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "internal/core/domain/record.hpp"
#include "internal/errs/result.hpp"
#include "internal/json/fields.hpp"

namespace vyr::core::backup {

inline constexpr std::string_view kManifestEntry = "MANIFEST.json";
inline constexpr std::string_view kDatabaseEntry = "vyr.db";
inline constexpr std::string_view kConfigEntry = "config.json";
inline constexpr std::string_view kSealedKeyEntry = "secret.key.sealed";

struct Manifest {
  std::string Version;
  std::int64_t SchemaGeneration = 0;  // of the database; 0: not stated (releases before the number)
  domain::Time Created{};
  bool KeyIncluded = false;
  // Entry name → lower-case hexadecimal SHA-256 of its bytes (every entry but the manifest).
  std::map<std::string, std::string> Files;
  std::string Hint;
};
const json::Fields& FieldsOf(const Manifest*);

// Entry name → content.
using Parts = std::map<std::string, std::string, std::less<>>;

// Entry name → the path of a file holding the entry's bytes, read in blocks while the archive
// is written, so that an entry of any size (the database copy) is never held in memory.
using FileParts = std::map<std::string, std::string, std::less<>>;

struct Archive {
  Manifest manifest;
  Parts parts;
};

// What reading takes from an archive before it refuses it as none: a gzip bomb must end in
// a refusal, not in the memory of the process.
struct ReadLimits {
  std::size_t entryBytes = std::size_t{1} << 30;  // decompressed size of one entry
  std::size_t totalBytes = std::size_t{1} << 30;  // decompressed size of all entries together
  std::size_t entries = 64;                       // entry headers
};

// Lower-case hexadecimal SHA-256, 64 characters.
std::string Checksum(std::string_view bytes);
// The same of a file's bytes, read in blocks.
errs::Result<std::string> ChecksumOfFile(const std::string& path);

// The manifest of `parts` (and of `files`, read once for their checksums) for the release
// `version` at `created`, of this build's schema generation.
Manifest MakeManifest(const Parts& parts, bool keyIncluded, std::string_view version, domain::Time created);
errs::Result<Manifest> MakeManifest(const Parts& parts, const FileParts& files, bool keyIncluded,
                                    std::string_view version, domain::Time created);

// Writes the archive (mode 0600): MANIFEST.json, vyr.db, config.json, secret.key.sealed in
// this order, each when present; regular files, mode 0600, owner and group 0, no owner
// names, modification time the manifest's creation time.
errs::Error WriteArchive(const std::string& path, const Parts& parts, const Manifest& manifest);
// As above, with the entries of `files` streamed from their files; a file whose size changes
// while it is read fails the archive.
errs::Error WriteArchive(const std::string& path, const Parts& parts, const FileParts& files, const Manifest& manifest);

// Reads and checks an archive. Refusals: `errors.backup.not_an_archive` (no gzip/tar stream,
// or over the limits), `errors.backup.manifest_missing`, `errors.backup.database_missing`,
// `errors.backup.checksum` {part}.
errs::Result<Archive> ReadArchive(std::istream& in, const ReadLimits& limits = {});

// The first entry listed in the manifest that is missing or whose checksum differs.
errs::Error VerifyChecksums(const Manifest& manifest, const Parts& parts);

}  // namespace vyr::core::backup
