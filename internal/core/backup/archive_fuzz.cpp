// Fuzz target of the backup reader: any bytes uploaded as a backup are an archive or a
// refusal, within the read limits, and an archive read is one whose checksums hold.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "internal/core/backup/archive.hpp"

namespace backup = vyr::core::backup;

// A real archive as written by a backup, and what is left of it cut short.
std::vector<std::string> FuzzSeeds() {
  const backup::Parts parts{{"vyr.db", std::string("SQLite format 3\0seed", 20)},
                            {"config.json", "{\"port\": 8080}"},
                            {"secret.key.sealed", "{\"salt\":\"x\"}"}};
  const auto manifest = backup::MakeManifest(parts, true, "0.2.0", vyr::core::domain::Time{});
  const auto path = std::filesystem::temp_directory_path() /
                    ("vyr-archive-seed-" + std::to_string(::getpid()) + ".tar.gz");
  if (!backup::WriteArchive(path.string(), parts, manifest).ok()) std::abort();
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return {bytes, bytes.substr(0, bytes.size() / 2), std::string("\x1f\x8b\x08\x00", 4)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const backup::ReadLimits limits{.entryBytes = 1 << 20, .totalBytes = 4 << 20, .entries = 16};
  auto archive = backup::ReadArchive(in, limits);
  if (!archive) return 0;
  std::size_t total = 0;
  for (const auto& [name, bytes] : archive->parts) total += bytes.size();
  if (archive->parts.size() > limits.entries || total > limits.totalBytes) std::abort();
  if (!backup::VerifyChecksums(archive->manifest, archive->parts).ok()) std::abort();
  return 0;
}
