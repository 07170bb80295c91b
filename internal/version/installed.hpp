#pragma once
// version.json beside the database: which release last ran against it.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/errs/result.hpp"
#include "internal/text/timefmt.hpp"

namespace vyr::version {

struct FileInfo {
  std::string version;
  std::string build;
  text::Time updated_at{};
  std::int64_t schema_generation = 0;  // 0: not stated (releases before the number)
};

// The sentinel inside every failure to understand the file's content (as opposed to reading
// it), so that callers can word the two apart.
const errs::Error& ErrMalformedVersionFile();

// A missing file gives nullopt.
errs::Result<std::optional<FileInfo>> ReadInstalled(const std::string& path);

// Writes the running release (kVersion, kBuild, kSchemaGeneration) with the current time.
errs::Error WriteInstalled(const std::string& path);
// Writes `info`: two-blank indented JSON, no trailing newline, mode 0644, replaced atomically.
errs::Error WriteInstalled(const std::string& path, const FileInfo& info);

}  // namespace vyr::version
